/*
 * Implements the arrow as a child window that keeps its direction in the window's user data.
 * SetExpanderArrowDown stores the direction and invalidates the window; the next WM_PAINT reads it
 * back, renders the triangle into a pixel buffer and copies that to the window. A click is only
 * reported to the parent: the arrow does not turn by itself.
 */
#include "app/ExpanderArrow.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qeva {

namespace {

constexpr wchar_t kClassName[] = L"QevaExpanderArrow";
// Sub-samples per pixel edge for the coverage of the triangle's edges.
constexpr int kSamples = 4;

struct TPoint {
    double X;
    double Y;
};

// Cross product of A to B and A to the point: its sign tells the side of the line, and zero means
// on it. With A (0,0) and B (4,0), the point (1,2) gives 8 and (1,-2) gives -8.
double Side(const TPoint& A, const TPoint& B, double X, double Y) {
    return (B.X - A.X) * (Y - A.Y) - (B.Y - A.Y) * (X - A.X);
}

// A point is outside when it lies on different sides of two edges. This works for either winding
// order of the corners, and points on an edge count as inside.
bool Inside(const TPoint (&T)[3], double X, double Y) {
    const double d0 = Side(T[0], T[1], X, Y);
    const double d1 = Side(T[1], T[2], X, Y);
    const double d2 = Side(T[2], T[0], X, Y);
    const bool negative = d0 < 0 || d1 < 0 || d2 < 0;
    const bool positive = d0 > 0 || d1 > 0 || d2 > 0;
    return !(negative && positive);
}

// Multiplies before dividing, as Coverage / Full alone would be 0 for a partly covered pixel. From
// 240 to 109 at 8 of 16: 240 - 65 = 175.
std::uint8_t Mix(int From, int To, int Coverage, int Full) {
    return static_cast<std::uint8_t>(From + (To - From) * Coverage / Full);
}

// GDI draws polygons without anti-aliasing, so the arrow is rendered here:
// each pixel blends the grey-text colour over the face colour by how much of
// it the triangle covers.
void Paint(HWND Window, HDC Dc) {
    RECT client{};
    GetClientRect(Window, &client);
    const int width = client.right;
    const int height = client.bottom;
    // The control is created with size 0 by 0, and there is nothing to draw until it is given a
    // size.
    if (width <= 0 || height <= 0) {
        return;
    }
    const double w = width;
    const double h = height;
    const bool down = ExpanderArrowDown(Window);
    // Corners are fractions of the client size, so the arrow scales with the control. At 12 by 12
    // the right-pointing one has (3, 1.2), (9, 6) and (3, 10.8).
    const TPoint right[3] = {{w * 0.25, h * 0.1}, {w * 0.75, h * 0.5}, {w * 0.25, h * 0.9}};
    const TPoint below[3] = {{w * 0.1, h * 0.25}, {w * 0.9, h * 0.25}, {w * 0.5, h * 0.75}};
    const TPoint(&triangle)[3] = down ? below : right;

    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    const COLORREF ink = GetSysColor(COLOR_GRAYTEXT);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    const int full = kSamples * kSamples;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int covered = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    // Samples sit at the centres of a 4 by 4 grid, at offsets 0.125, 0.375, 0.625
                    // and 0.875, so covered runs from 0 to 16.
                    covered +=
                        Inside(triangle, x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples) ? 1
                                                                                               : 0;
                }
            }
            const std::uint8_t r = Mix(GetRValue(face), GetRValue(ink), covered, full);
            const std::uint8_t g = Mix(GetGValue(face), GetGValue(ink), covered, full);
            const std::uint8_t b = Mix(GetBValue(face), GetBValue(ink), covered, full);
            // The bitmap wants blue in the lowest byte, whereas a COLORREF has red there, so the
            // channels are repacked.
            pixels[static_cast<std::size_t>(y) * width + x] =
                (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b;
        }
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(Dc, 0, 0, static_cast<DWORD>(width), static_cast<DWORD>(height), 0, 0, 0,
                      static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
}

LRESULT CALLBACK ArrowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
    switch (Message) {
        case WM_PAINT: {
            PAINTSTRUCT paint;
            // BeginPaint also validates the window; without it Windows would keep sending
            // WM_PAINT.
            HDC dc = BeginPaint(Window, &paint);
            Paint(Window, dc);
            EndPaint(Window, &paint);
            return 0;
        }
        case WM_ERASEBKGND:
            return 1;  // the paint covers every pixel
        case WM_LBUTTONUP: {
            const int id = GetDlgCtrlID(Window);
            // Sent, not posted: the parent has handled the click by the time this returns.
            SendMessageW(GetParent(Window), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                         reinterpret_cast<LPARAM>(Window));
            return 0;
        }
        case WM_SYSCOLORCHANGE:
            // Paint asks for the system colours each time, so a repaint is enough to pick up new
            // ones.
            InvalidateRect(Window, nullptr, FALSE);
            return 0;
        default:
            return DefWindowProcW(Window, Message, WParam, LParam);
    }
}

bool RegisterArrowClass() {
    // Registration is tried once and its result kept, so a failure is final for the process. A
    // class that already exists counts as success.
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = ArrowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_HAND);
        windowClass.lpszClassName = kClassName;
        return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

}  // namespace

HWND CreateExpanderArrow(HWND Parent, int Id) {
    if (!RegisterArrowClass()) {
        return nullptr;
    }
    // The arrow points down until told otherwise, as it was drawn.
    HWND arrow = CreateWindowExW(0, kClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, Parent,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)),
                                 GetModuleHandleW(nullptr), nullptr);
    if (arrow != nullptr) {
        // Fresh user data is zero, which reads as pointing right, so down has to be set
        // explicitly.
        SetExpanderArrowDown(arrow, true);
    }
    return arrow;
}

void SetExpanderArrowDown(HWND Arrow, bool Down) {
    SetWindowLongPtrW(Arrow, GWLP_USERDATA, Down ? 1 : 0);
    // No erase is requested, since the paint replaces the whole client area.
    InvalidateRect(Arrow, nullptr, FALSE);
}

bool ExpanderArrowDown(HWND Arrow) {
    return GetWindowLongPtrW(Arrow, GWLP_USERDATA) != 0;
}

}  // namespace qeva

#pragma once

// The launcher window's layout, shared by every window view: positions and
// sizes in design pixels (96 DPI on Windows, logical pixels in GTK), as the
// form was drawn at its design client size of 480 by 280.

namespace qeva::form {

struct TRect {
    int Left;
    int Top;
    int Width;
    int Height;
};

// Which edges of the client area a control keeps its distance to while the
// window is resized (the unfolded, resizable state).
struct TAnchors {
    bool Left;
    bool Top;
    bool Right;
    bool Bottom;
};

struct TControl {
    TRect Bounds;
    TAnchors Anchors;
};

inline constexpr int kDesignWidth = 480;
inline constexpr int kDesignHeight = 280;
inline constexpr int kFoldedWidth = 480;
inline constexpr int kFoldedHeight = 112;
inline constexpr int kUnfoldedHeight = 280;

inline constexpr TControl kProgressLabel{{16, 16, 69, 16}, {true, true, false, false}};
inline constexpr TControl kProgressBar{{16, 40, 448, 13}, {true, true, true, false}};
inline constexpr TControl kCancelButton{{389, 240, 75, 25}, {false, false, true, true}};
inline constexpr TControl kExpanderArrow{{16, 64, 12, 12}, {true, true, false, false}};
inline constexpr TControl kEventLogMemo{{16, 80, 448, 144}, {true, true, true, true}};
inline constexpr int kExpanderArrowMinimum = 8;

// The smallest client size of the unfolded window that keeps every control
// visible: the button below the arrow, and a memo of a few lines.
inline constexpr int kMinimumUnfoldedWidth = kCancelButton.Bounds.Width + 2 * 16 + 100;
inline constexpr int kMinimumUnfoldedHeight = kFoldedHeight + 48;

// Where a control sits in a client area of the given size: anchored edges keep
// their design distance, the rest keep the design position and size.
constexpr TRect PlaceControl(const TControl& Control, int ClientWidth, int ClientHeight) {
    const TRect& d = Control.Bounds;
    const int rightGap = kDesignWidth - (d.Left + d.Width);
    const int bottomGap = kDesignHeight - (d.Top + d.Height);
    TRect r = d;
    if (Control.Anchors.Right) {
        if (Control.Anchors.Left) {
            r.Width = ClientWidth - d.Left - rightGap;
        } else {
            r.Left = ClientWidth - rightGap - d.Width;
        }
    }
    if (Control.Anchors.Bottom) {
        if (Control.Anchors.Top) {
            r.Height = ClientHeight - d.Top - bottomGap;
        } else {
            r.Top = ClientHeight - bottomGap - d.Height;
        }
    }
    if (r.Width < 0)
        r.Width = 0;
    if (r.Height < 0)
        r.Height = 0;
    return r;
}

}  // namespace qeva::form

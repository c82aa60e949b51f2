#pragma once

#include <utility>

namespace qeva {

// Owns one operating-system handle and closes it when it goes. Traits says
// what a handle is:
//   using Handle = ...;                 the handle type
//   static Handle Invalid();            the value an empty owner holds
//   static bool IsValid(Handle);        false for every "no handle" value
//   static void Close(Handle);          gives a valid handle back
template <typename Traits>
class UniqueHandle {
  public:
    using Handle = typename Traits::Handle;

    UniqueHandle() = default;
    explicit UniqueHandle(Handle Value) : Handle_(Value) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& Other) noexcept : Handle_(Other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& Other) noexcept {
        if (this != &Other) {
            Reset(Other.Release());
        }
        return *this;
    }

    Handle Get() const { return Handle_; }
    bool Valid() const { return Traits::IsValid(Handle_); }

    // Closes the handle held so far and takes the given one.
    void Reset(Handle Value = Traits::Invalid()) {
        if (Traits::IsValid(Handle_)) {
            Traits::Close(Handle_);
        }
        Handle_ = Value;
    }

    // Gives the handle up without closing it.
    Handle Release() { return std::exchange(Handle_, Traits::Invalid()); }

  private:
    Handle Handle_ = Traits::Invalid();
};

}  // namespace qeva

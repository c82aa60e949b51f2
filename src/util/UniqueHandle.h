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
    explicit UniqueHandle(Handle handle) : Handle_(handle) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : Handle_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }

    Handle Get() const { return Handle_; }
    bool Valid() const { return Traits::IsValid(Handle_); }

    // Closes the handle held so far and takes the given one.
    void Reset(Handle handle = Traits::Invalid()) {
        if (Traits::IsValid(Handle_)) {
            Traits::Close(Handle_);
        }
        Handle_ = handle;
    }

    // Gives the handle up without closing it.
    Handle Release() { return std::exchange(Handle_, Traits::Invalid()); }

  private:
    Handle Handle_ = Traits::Invalid();
};

}  // namespace qeva

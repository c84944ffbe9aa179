// Owners for what Windows and the C run-time hand out: one template and a
// close policy per kind of handle. An owner closes what it holds when it goes
// out of scope, so a function that acquires keys, buffers or modules has no
// hand-written release path; release() is for the one place that hands a
// handle over. Declare owners in the reverse of the order they must be
// released in: destruction runs from the last declared to the first.
#pragma once

namespace pelmora {

// Traits: `using Handle = ...;` and `static void Close(Handle)`; the null
// handle is never closed.
template <typename Traits>
class UniqueResource {
public:
    using Handle = typename Traits::Handle;

    constexpr UniqueResource() = default;
    explicit UniqueResource(Handle handle) : handle_(handle) {}
    ~UniqueResource() { reset(); }
    UniqueResource(const UniqueResource &) = delete;
    UniqueResource &operator=(const UniqueResource &) = delete;
    // A move hands the handle over; the owner moved from holds nothing.
    UniqueResource(UniqueResource &&other) noexcept : handle_(other.release()) {}
    UniqueResource &operator=(UniqueResource &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != Handle{}; }

    // For out-parameters: closes what is held and lends the slot.
    Handle *put()
    {
        reset();
        return &handle_;
    }

    // Hands the handle over; the owner then holds nothing.
    [[nodiscard]] Handle release()
    {
        Handle handle = handle_;
        handle_ = Handle{};
        return handle;
    }

    void reset(Handle handle = Handle{})
    {
        if (handle_ != Handle{})
            Traits::Close(handle_);
        handle_ = handle;
    }

private:
    Handle handle_{};
};

}  // namespace pelmora

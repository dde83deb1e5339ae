/*
 * Implements Win32 events in two forms: an unnamed event is an eventfd, and a named one is a futex
 * word in a page mapped from a shared file, so processes that open the same name see one state.
 * The create and open functions pick the form and wrap the object in a handle. SetEvent and
 * ResetEvent look the handle up, check its access rights and call the object's virtual set or
 * reset. Waiting goes through tryAcquire, which also consumes an auto-reset signal, or through
 * waitAlone for named events, which have no descriptor to poll. A named page is sized, filled and
 * checked before its handle is made.
 */
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <string>

#include "sync/event_internal.h"
#include "files/file_system_internal.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/sync/sync.h"
#include "sync/named_object.h"
#include "security/security_internal.h"
#include "sync/waitable.h"
#include "sync/clock_internal.h"

namespace kova::platform {

namespace {

constexpr DWORD kEventAccessMask = EVENT_ALL_ACCESS;
constexpr std::size_t kPageSize = 4096;
constexpr char kEventMagic[8] = {'K', 'O', 'V', 'A', 'E', 'V', 'T', '1'};

// Holds the access rights the handle was made with. set() and reset() do not check them; SetEvent
// and ResetEvent call modifyAllowed() first.
class EventObject : public detail::Waitable {
public:
    explicit EventObject(DWORD access) : access_(access) {}
    virtual void set() = 0;
    virtual void reset() = 0;
    bool waitAllowed() const override { return (access_ & SYNCHRONIZE) != 0; }
    bool modifyAllowed() const { return (access_ & EVENT_MODIFY_STATE) != 0; }

private:
    DWORD access_;
};

// An unnamed event: an eventfd whose counter is non-zero while signalled.
class UnnamedEvent final : public EventObject {
public:
    // Takes ownership of fd, which the destructor closes. The descriptor must be non-blocking,
    // because tryAcquire and reset read it and would hang on an event that is not signalled.
    UnnamedEvent(int fd, bool manualReset) : EventObject(EVENT_ALL_ACCESS), fd_(fd), manualReset_(manualReset) {}
    ~UnnamedEvent() override { ::close(fd_); }

    int descriptor() const { return fd_; }
    int readinessDescriptor() const override { return fd_; }

    Acquire tryAcquire() override {
        if (manualReset_) {
            // A manual-reset event is only polled, with a zero timeout. Reading it would clear the
            // counter and so reset the event for other waiters.
            pollfd p{fd_, POLLIN, 0};
            return (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) ? Acquire::Signalled : Acquire::NotSignalled;
        }
        // Only the one reader that gets the count is released; others see EAGAIN.
        std::uint64_t count = 0;
        // An eventfd made by CreateEventW gives up its whole count in one read, so three SetEvent
        // calls before a wait release one waiter, not three.
        return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) ? Acquire::Signalled
                                                                                      : Acquire::NotSignalled;
    }

    void set() override {
        std::uint64_t one = 1;
        // EAGAIN means the counter is at its limit: still signalled.
        [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }

    void reset() override {
        std::uint64_t count = 0;
        // Reading drains the counter to zero. If the event was not signalled, the read fails with
        // EAGAIN and nothing changes.
        [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
    bool manualReset_;
};

// The shared page of a named event, with the descriptor it was created with (stored text,
// empty for none) that every later open is checked against.
constexpr std::size_t kDescriptorRoom = 3072;
// Processes that share the file read this layout directly, so the order and size of the fields are
// a contract between them.
struct EventPage {
    std::uint32_t state;  // futex word: 1 signalled, 0 not
    std::uint32_t manualReset;
    char magic[8];
    std::uint32_t descriptorLength;
    char descriptor[kDescriptorRoom];
};
static_assert(sizeof(EventPage) <= kPageSize);

// Events' generic rights.
constexpr detail::GenericMapping kEventMapping{0x00020001u, 0x00020002u, 0x00100000u, EVENT_ALL_ACCESS};

// An empty descriptor grants any access. A length beyond the array is refused before the string is
// built, which would otherwise read past the stored text.
bool eventAccessGranted(const EventPage& page, DWORD access) {
    const std::uint32_t length = page.descriptorLength;
    if (length == 0 || length > kDescriptorRoom) return length == 0;
    return detail::storedDescriptorGrants(std::string(page.descriptor, length), access, kEventMapping);
}

// The operations are passed without FUTEX_PRIVATE_FLAG; with it, a wake would not reach waiters in
// other processes.
long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// A named event: a word in a shared page of the object file; waiters sleep on it
// with a process-shared futex.
class NamedEvent final : public EventObject {
public:
    // Takes over both the descriptor and the mapping; the destructor releases them, so the creator
    // must do neither afterwards.
    NamedEvent(int fd, EventPage* page, DWORD access) : EventObject(access), fd_(fd), page_(page) {}
    ~NamedEvent() override {
        ::munmap(page_, kPageSize);
        ::close(fd_);
    }

    int readinessDescriptor() const override { return -1; }

    Acquire tryAcquire() override {
        // Relaxed order is enough, as this flag is written during setup and not changed later.
        if (__atomic_load_n(&page_->manualReset, __ATOMIC_RELAXED) != 0) {
            return __atomic_load_n(&page_->state, __ATOMIC_ACQUIRE) != 0 ? Acquire::Signalled : Acquire::NotSignalled;
        }
        // Swapping 1 for 0 in one atomic step lets a single waiter take the signal. With a
        // separate load and store, two waiters could both see 1.
        std::uint32_t expected = 1;
        return __atomic_compare_exchange_n(&page_->state, &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)
                   ? Acquire::Signalled
                   : Acquire::NotSignalled;
    }

    // Tries to acquire, works out the time left, sleeps on the word and repeats. The deadline is
    // fixed once, so early wakes do not lengthen the wait: woken after 30 ms of 100, it sleeps for
    // 70 more. With INFINITE the deadline goes unused and the futex gets no timeout.
    bool waitAlone(DWORD milliseconds, DWORD& result) override {
        std::int64_t deadline = detail::monotonicNs() + static_cast<std::int64_t>(milliseconds) * 1'000'000;
        for (;;) {
            if (tryAcquire() == Acquire::Signalled) {
                result = WAIT_OBJECT_0;
                return true;
            }
            timespec relative{};
            const timespec* timeout = nullptr;
            if (milliseconds != INFINITE) {
                std::int64_t left = deadline - detail::monotonicNs();
                // Checked after tryAcquire, so a zero wait still tests the event once and a signal
                // that arrives right at the deadline counts.
                if (left <= 0) {
                    result = WAIT_TIMEOUT;
                    return true;
                }
                relative.tv_sec = static_cast<time_t>(left / 1'000'000'000);
                relative.tv_nsec = static_cast<long>(left % 1'000'000'000);
                timeout = &relative;
            }
            // Returns at once when the word is no longer 0; spurious wakes just loop.
            futex(&page_->state, FUTEX_WAIT, 0, timeout);
        }
    }

    void set() override {
        // The store must come before the wake. In the other order a waiter could see 0, fall
        // asleep after the wake had passed and stay asleep on a signalled event.
        __atomic_store_n(&page_->state, 1u, __ATOMIC_RELEASE);
        // Wake everyone: a woken waiter whose wait just timed out must not swallow the wake.
        futex(&page_->state, FUTEX_WAKE, INT_MAX, nullptr);
    }

    // Needs no wake, since clearing the word cannot release anyone.
    void reset() override { __atomic_store_n(&page_->state, 0u, __ATOMIC_RELEASE); }

private:
    int fd_;
    EventPage* page_;
};

// MAP_SHARED makes stores visible to other processes. The file must already have its full size,
// because touching a page past its end raises SIGBUS.
EventPage* mapPage(int fd) {
    void* p = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<EventPage*>(p);
}

// Opens or creates the object file, and has setup prepare or check the page before a handle is
// made. manualReset, initialState and descriptorText are stored only in a new object; an existing
// event keeps its own.
HANDLE openNamedEvent(const char16_t* name, bool create, BOOL manualReset, BOOL initialState, DWORD access,
                      const std::string& descriptorText = std::string()) {
    if (descriptorText.size() > kDescriptorRoom) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path;
    if (!detail::namedObjectPath(name, path)) return nullptr;
    EventPage* page = nullptr;
    auto setup = [&](int fd, bool existed) -> bool {
        // Cutting the file to zero before growing it makes the page read as zeros, so nothing of
        // an old event survives.
        if (!existed) {
            // A new object, or the stale file of one whose last holder is gone.
            if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(kPageSize)) != 0) {
                SetLastError(win32ErrorFromErrno(errno));
                return false;
            }
        }
        page = mapPage(fd);
        if (!page) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        if (!existed) {
            page->manualReset = manualReset ? 1u : 0u;
            page->descriptorLength = static_cast<std::uint32_t>(descriptorText.size());
            std::memcpy(page->descriptor, descriptorText.data(), descriptorText.size());
            std::memcpy(page->magic, kEventMagic, sizeof kEventMagic);
            // The state is written last with release order, so a thread that acquires it also sees
            // the fields stored above.
            __atomic_store_n(&page->state, initialState ? 1u : 0u, __ATOMIC_RELEASE);
        } else if (std::memcmp(page->magic, kEventMagic, sizeof kEventMagic) != 0) {
            // The name belongs to an object of another type.
            ::munmap(page, kPageSize);
            page = nullptr;
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        // The creator too is held to the descriptor, as Windows checks a new object's handle.
        if (!eventAccessGranted(*page, access)) {
            ::munmap(page, kPageSize);
            page = nullptr;
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        return true;
    };
    int fd = -1;
    bool existed = false;
    if (!detail::openNamedObject(path, create, setup, fd, existed)) {
        // setup resets page to null on its own failures, so a page still set here was mapped by a
        // setup that succeeded, and is unmapped just once.
        if (page) ::munmap(page, kPageSize);
        return nullptr;
    }
    HANDLE handle = detail::insertHandle(std::make_shared<NamedEvent>(fd, page, access));
    // Creating a name that already exists still returns a valid handle; only the last error tells
    // the caller so.
    SetLastError(existed && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

std::shared_ptr<EventObject> lookupEvent(HANDLE handle) {
    auto event = detail::lookupHandleAs<EventObject>(handle);
    if (!event) SetLastError(ERROR_INVALID_HANDLE);
    return event;
}

// Recognises an eventfd by its link under /proc/self/fd, and reports false if the link cannot be
// read. readlink adds no terminator, so one byte is held back for it.
bool isEventDescriptor(int fd) {
    char link[64];
    char target[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

}  // namespace

HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (attributes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (name && *name) return openNamedEvent(name, true, manualReset, initialState, EVENT_ALL_ACCESS);
    int fd = ::eventfd(initialState ? 1u : 0u, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return nullptr;
    }
    HANDLE handle = detail::insertHandle(std::make_shared<UnnamedEvent>(fd, manualReset != FALSE));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE CreateEventExW(SECURITY_ATTRIBUTES* attributes, LPCWSTR name, DWORD flags, DWORD desiredAccess) {
    std::string descriptorText;
    // Besides validating, this condition fills descriptorText through descriptorStoreText, and
    // only when a descriptor was given. Otherwise the text stays empty and later access checks
    // grant everything.
    if ((flags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) != 0 || (desiredAccess & ~kEventAccessMask) != 0 ||
        (attributes != nullptr &&
         (attributes->nLength != sizeof(SECURITY_ATTRIBUTES) || attributes->bInheritHandle ||
          (attributes->lpSecurityDescriptor != nullptr &&
           !detail::descriptorStoreText(attributes->lpSecurityDescriptor, descriptorText))))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const BOOL manualReset = (flags & CREATE_EVENT_MANUAL_RESET) != 0 ? TRUE : FALSE;
    const BOOL initialState = (flags & CREATE_EVENT_INITIAL_SET) != 0 ? TRUE : FALSE;
    if (name && *name) return openNamedEvent(name, true, manualReset, initialState, desiredAccess, descriptorText);
    if (attributes != nullptr) {
        // A private event's descriptor guards nothing here: no other process can open it.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateEventW(nullptr, manualReset, initialState, nullptr);
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) {
    // A missing or empty name is an error here, while the create functions take it as a request
    // for an unnamed event.
    if ((desiredAccess & ~kEventAccessMask) != 0 || inheritHandle || !name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return openNamedEvent(name, false, FALSE, FALSE, desiredAccess);
}

BOOL SetEvent(HANDLE event) {
    // The shared pointer keeps the object alive through set(), even if another thread closes the
    // handle meanwhile.
    auto object = lookupEvent(event);
    if (!object) return FALSE;
    if (!object->modifyAllowed()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    object->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto object = lookupEvent(event);
    if (!object) return FALSE;
    if (!object->modifyAllowed()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    object->reset();
    return TRUE;
}

// On success the handle owns fd; on failure it stays open and remains the caller's. The descriptor
// does not carry the reset mode, so the caller has to pass the one the event was created with.
HANDLE eventFromDescriptor(int fd, bool manualReset) {
    if (fd < 0 || !isEventDescriptor(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK belongs to the open file description and so also affects other processes sharing
    // it, while FD_CLOEXEC applies to this descriptor alone.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return nullptr;
    }
    return detail::insertHandle(std::make_shared<UnnamedEvent>(fd, manualReset));
}

namespace detail {

int eventFileDescriptor(HANDLE event) {
    auto object = lookupHandleAs<UnnamedEvent>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    // The number is borrowed. The local reference ends on return, so the handle must stay open for
    // as long as the descriptor is used.
    return object->descriptor();
}

}  // namespace detail

}  // namespace kova::platform

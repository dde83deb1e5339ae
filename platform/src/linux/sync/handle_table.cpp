#include "sync/handle_table.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <atomic>
#include <deque>

namespace kova::platform {

namespace {

thread_local DWORD tlsLastError = 0;

// Handles index a two-level table of slots so that a lookup (which the render thread
// makes when it sets or waits on an event) takes no lock and allocates nothing. Only
// insertion and removal take the mutex. As on Windows, closing a handle while another
// thread still uses it is the caller's error; a stale handle finds a newer generation
// in its slot and gives ERROR_INVALID_HANDLE.
constexpr std::size_t kChunkBits = 8;
constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
constexpr std::size_t kChunkCount = 256;
constexpr std::size_t kIndexBits = 20;

struct Slot {
    std::atomic<std::uint32_t> generation{0};
    std::atomic<bool> used{false};
    std::shared_ptr<detail::KernelObject> object;
};

struct Chunk {
    Slot slots[kChunkSize];
};

struct Table {
    std::mutex mutex;
    std::atomic<Chunk*> chunks[kChunkCount] = {};
    std::size_t allocated = 0;           // slots handed out at least once
    std::deque<std::size_t> freeSlots;   // reused oldest first, so values recur late
    std::size_t abandoned = 0;           // closed slots no memory was left to list as free
};

Table& table() {
    static Table* instance = new Table();  // never destroyed: handles may close during exit
    return *instance;
}

std::uintptr_t encode(std::size_t index, std::uint32_t generation) {
    return ((static_cast<std::uintptr_t>(generation) << kIndexBits) | (index + 1)) << 2;
}

Slot* slotFor(HANDLE handle, std::uint32_t* generation) {
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || (value & 3) != 0) return nullptr;
    value >>= 2;
    std::size_t index = (value & ((std::uintptr_t{1} << kIndexBits) - 1));
    if (index == 0) return nullptr;
    --index;
    *generation = static_cast<std::uint32_t>(value >> kIndexBits);
    std::size_t chunk = index >> kChunkBits;
    if (chunk >= kChunkCount) return nullptr;
    Chunk* c = table().chunks[chunk].load(std::memory_order_acquire);
    if (!c) return nullptr;
    return &c->slots[index & (kChunkSize - 1)];
}

}  // namespace

DWORD GetLastError() { return tlsLastError; }
void SetLastError(DWORD code) { tlsLastError = code; }

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

namespace detail {

HANDLE insertHandle(std::shared_ptr<KernelObject> object) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    std::size_t index;
    if (t.freeSlots.size() > 1024 || (t.allocated == kChunkCount * kChunkSize && !t.freeSlots.empty())) {
        index = t.freeSlots.front();
        t.freeSlots.pop_front();
    } else if (t.allocated < kChunkCount * kChunkSize) {
        index = t.allocated;
        std::size_t chunk = index >> kChunkBits;
        if (!t.chunks[chunk].load(std::memory_order_relaxed)) {
            // Counted only once its chunk exists: a slot that never came to be is no handle.
            Chunk* fresh = new (std::nothrow) Chunk();
            if (fresh == nullptr) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            t.chunks[chunk].store(fresh, std::memory_order_release);
        }
        ++t.allocated;
    } else {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Slot& slot = t.chunks[index >> kChunkBits].load(std::memory_order_relaxed)->slots[index & (kChunkSize - 1)];
    std::uint32_t generation = (slot.generation.load(std::memory_order_relaxed) + 1) & 0xFFFFFu;
    if (generation == 0) generation = 1;
    slot.object = std::move(object);
    slot.generation.store(generation, std::memory_order_release);
    slot.used.store(true, std::memory_order_release);
    return reinterpret_cast<HANDLE>(encode(index, generation));
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
    std::uint32_t generation = 0;
    Slot* slot = slotFor(handle, &generation);
    if (!slot || !slot->used.load(std::memory_order_acquire) ||
        slot->generation.load(std::memory_order_acquire) != generation) {
        return nullptr;
    }
    return slot->object;
}

std::shared_ptr<KernelObject> removeHandle(HANDLE handle) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    std::uint32_t generation = 0;
    Slot* slot = slotFor(handle, &generation);
    if (!slot || !slot->used.load(std::memory_order_relaxed) ||
        slot->generation.load(std::memory_order_relaxed) != generation) {
        return nullptr;
    }
    slot->used.store(false, std::memory_order_release);
    auto object = std::move(slot->object);
    slot->object.reset();
    auto value = reinterpret_cast<std::uintptr_t>(handle) >> 2;
    try {
        t.freeSlots.push_back((value & ((std::uintptr_t{1} << kIndexBits) - 1)) - 1);
    } catch (const std::bad_alloc&) {
        // Closing never fails for want of memory: the slot is just never handed out again.
        ++t.abandoned;
    }
    return object;
}

}  // namespace detail

BOOL GetProcessHandleCount(HANDLE process, DWORD* handleCount) {
    if (process != GetCurrentProcess() || handleCount == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Table& t = table();
    std::lock_guard lock(t.mutex);
    *handleCount = static_cast<DWORD>(t.allocated - t.freeSlots.size() - t.abandoned);
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    auto object = detail::removeHandle(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object.reset();  // the object's destructor releases its descriptors and locks
    return TRUE;
}

DWORD win32ErrorFromErrno(int err, bool creatingFile) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EEXIST: return creatingFile ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case EFBIG: return ERROR_FILE_TOO_LARGE;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EIO: return ERROR_IO_DEVICE;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF: return ERROR_INVALID_HANDLE;
        case EBUSY: return ERROR_BUSY;
        // A running program's image is in use, as on Windows.
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace kova::platform

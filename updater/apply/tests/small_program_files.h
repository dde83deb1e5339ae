// A world's "C:\Program Files" on a small disk of its own, for runs that meet a full disk.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace kova::updater::apply_test {

// "C:\Program Files" of the world moved onto a small tmpfs of its own (what it holds and
// `room` more), so that a test can leave it with only a little room; unmounted when it goes.
class SmallProgramFiles {
public:
    explicit SmallProgramFiles(std::string folder) : folder_(std::move(folder)) {}
    ~SmallProgramFiles() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    // False when this machine cannot mount one (no privilege): the caller skips.
    bool mount(std::uintmax_t room = 16u << 20) {
        const std::string real = folder_ + ".real";
        if (::rename(folder_.c_str(), real.c_str()) != 0 || ::mkdir(folder_.c_str(), 0755) != 0) return false;
        std::uintmax_t bytes = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(real)) {
            if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
        }
        const std::string options = "size=" + std::to_string(bytes + room);
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ::rmdir(folder_.c_str());
            ::rename(real.c_str(), folder_.c_str());
            return false;
        }
        mounted_ = true;
        const int copied = std::system(("cp -a '" + real + "/.' '" + folder_ + "/'").c_str());
        std::filesystem::remove_all(real);
        return copied == 0;
    }
    // Fills it up to `leave` bytes of room.
    bool fill(std::uintmax_t leave) {
        struct statvfs st {};
        if (::statvfs(folder_.c_str(), &st) != 0) return false;
        const std::uintmax_t room = static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
        if (room <= leave) return true;
        const int fd = ::open((folder_ + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const bool filled = ::posix_fallocate(fd, 0, static_cast<off_t>(room - leave)) == 0;
        ::close(fd);
        return filled;
    }
    void makeRoom() { ::unlink((folder_ + "/filler").c_str()); }

private:
    std::string folder_;
    bool mounted_ = false;
};

}  // namespace kova::updater::apply_test

/*
 * Lays out placeholder installation files in the host folder that a SimWorld maps to the
 * installation root, then alters that tree on request. Names relative to the root use backslashes
 * and become host paths through host(). The constructor writes the files and counts what is on
 * disk; fillTo() carries on from that count. Links added later do not change the count.
 */
#include "tests/support/install_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "updater/frame/build_settings.h"

namespace kova::test {

namespace fs = std::filesystem;
namespace p = kova::platform;

namespace {

// Parent folders are made first, so names can be listed in any order.
void put(const std::string& hostPath, const std::string& content) {
    fs::create_directories(fs::path(hostPath).parent_path());
    writeFile(hostPath, content);
}

std::u16string uninstallKey() {
    return std::u16string(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + updater::kUninstallKeyName;
}

}  // namespace

InstallTree::InstallTree(const SimWorld& world, int uiFiles) : world_(world), root_(kInstallRoot) {
    const std::vector<std::string> programs = {"KOVA.exe", "kova_updater.exe", "engine\\kova_engine.exe",
                                               "versions.json"};
    for (const std::string& name : programs) put(host(name), name == "versions.json" ? "{}" : "program " + name);
    for (const char* name : {"kova.inf", "kova.sys", "kova.cat", "kova_driver_release.json", "kova_devnode.exe"})
        put(host(std::string("driver\\") + name), name);
    // The remainder spreads the files over at most seven folders: file 8 becomes
    // ui\assets1\file8.js.
    for (int i = 0; i < uiFiles; ++i) {
        put(host("ui\\assets" + std::to_string(i % 7) + "\\file" + std::to_string(i) + ".js"), "// ui");
    }
    // Folders count as well as files. A fresh root with 300 ui files holds 309 files and 10
    // folders, so 319 entries. If the root cannot be opened, the iterator starts equal to the end
    // and the count stays 0.
    std::error_code error;
    entries_ = 0;
    for (auto it = fs::recursive_directory_iterator(host(), error); it != fs::recursive_directory_iterator(); ++it)
        ++entries_;
}

std::string InstallTree::host(const std::string& relative) const {
    // An empty name gives the root itself, without a trailing backslash.
    return world_.hostPath(relative.empty() ? root_ : root_ + "\\" + relative);
}

void InstallTree::registerLocation(p::registry_host::View view, const std::u16string& text, p::DWORD type) const {
    p::registry_host::setString(view, uninstallKey(), u"InstallLocation", text, type);
}

void InstallTree::linkFolder(const std::string& relative, const std::string& target) const {
    fs::create_directory_symlink(target, host(relative));
}

void InstallTree::hardLink(const std::string& relative, const std::string& secondName) const {
    fs::create_hard_link(host(relative), host(secondName));
}

void InstallTree::grantUsersWrite(const std::string& relative) const {
    p::setStandInFileSecurity(p::widen(root_ + "\\" + relative).c_str(),
                              "owner S-1-5-18\nace 0 0 0x1F01FF S-1-5-18\nace 0 0 0x2 S-1-5-32-545\n");
}

std::string InstallTree::addDrive(char letter, const std::string& description) const {
    // Setting bit 0x20 lower-cases an ASCII letter and clearing it upper-cases one: 'N' gives the
    // folder drives/n and the table line "N: remote". Only letters survive this.
    const std::string folder = world_.root() + "/drives/" + static_cast<char>(letter | 0x20);
    fs::create_directories(folder);
    const std::string table = world_.root() + "/drives.conf";
    // The table is read and written back whole, so the lines of earlier drives stay.
    writeFile(table, readFile(table) + static_cast<char>(letter & ~0x20) + ": " + description + "\n");
    return folder;
}

// The total includes the filler folders. From 319 entries to 2000: "filler" makes 320, its folder
// 0 makes 321, a thousand files 1321, folder 1 makes 1322, and 678 files finish it. A total
// already reached changes nothing.
void InstallTree::fillTo(int total) {
    // Folders of at most 1000 files each, as an installation holds them.
    while (entries_ < total) {
        const std::string folder = host("filler\\" + std::to_string(fillerFolders_));
        if (!fs::exists(folder)) {
            if (!fs::exists(host("filler"))) {
                fs::create_directories(host("filler"));
                ++entries_;
                if (entries_ >= total) break;
            }
            fs::create_directories(folder);
            ++entries_;
            // Reset only for a new folder, so a later call continues numbering in a folder left
            // partly full.
            fillerFiles_ = 0;
        }
        for (; entries_ < total && fillerFiles_ < 1000; ++entries_, ++fillerFiles_) {
            const int fd = ::open((folder + "/f" + std::to_string(fillerFiles_)).c_str(),
                                  O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        if (fillerFiles_ == 1000) ++fillerFolders_;
    }
}

}  // namespace kova::test

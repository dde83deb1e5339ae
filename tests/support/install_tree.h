// A whole installation laid out in a stand-in world, as the installer leaves it: root-owned
// "C:\Program Files\KOVA" with the programs, a "ui" folder of a few hundred files, the engine,
// five driver files and versions.json; an optional uninstall entry; and the changes an
// attacker or an odd machine makes to it.
#pragma once

#include <string>

#include "kova/platform/registry/registry.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"

namespace kova::test {

class InstallTree {
public:
    // `uiFiles` files spread over a few folders of "ui".
    explicit InstallTree(const SimWorld& world, int uiFiles = 300);

    const std::string& root() const { return root_; }  // "C:\Program Files\KOVA"
    std::string host(const std::string& relative = "") const;  // host path of a file below the root
    int entries() const { return entries_; }  // files and folders below the root

    // The uninstall entry's "InstallLocation" in one view.
    void registerLocation(platform::registry_host::View view, const std::u16string& text,
                          platform::DWORD type = platform::REG_SZ) const;
    // A folder link ("junction") at `relative` leading to `target` (a host path or relative text).
    void linkFolder(const std::string& relative, const std::string& target) const;
    // A second name for a file of the tree.
    void hardLink(const std::string& relative, const std::string& secondName) const;
    // An entry granting BUILTIN\Users write access to one file or folder of the tree.
    void grantUsersWrite(const std::string& relative) const;
    // A drive of the world with its line in the drive table, e.g. addDrive('N', "remote") or
    // addDrive('S', "fixed device=\\??\\C:\\Subst"); returns the drive's host folder.
    std::string addDrive(char letter, const std::string& description) const;
    // Empty files (in folders of a thousand) until the tree holds `total` entries.
    void fillTo(int total);

private:
    const SimWorld& world_;
    std::string root_;
    int entries_ = 0;
    int fillerFolders_ = 0;
    int fillerFiles_ = 0;
};

}  // namespace kova::test

// Pruning duplicate and ghost Root\KovaAudio nodes before a bind: the best present node is
// kept, every other one removed, and the result proved by waiting for the present list.
#include <string>
#include <vector>

#include "devnode/console.h"
#include "devnode/install/install_steps.h"
#include "devnode/live_root.h"
#include "devnode/text_rules.h"
#include "kova/platform/clock.h"
#include "kova/platform/setupapi/device_install.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;

// The configuration manager's DN_STARTED status bit. It can stay set beside a problem code, so the
// ranking below also asks for problem 0.
constexpr p::ULONG kDnStarted = 0x00000008;
// Upper bound on the wait for the present list to settle. With a poll every 500 ms, that is at
// most about 60 sleeps.
constexpr std::uint64_t kPruneWaitMs = 30000;
constexpr p::DWORD kPrunePollMs = 500;

// One matching node. The element belongs to the device set it was enumerated from, so that set has
// to stay open until the last removal. Rank 2 is started without a problem, 1 is in the live
// device tree but not cleanly started, and 0 is a ghost that the normal locate did not find.
struct Candidate {
    p::SP_DEVINFO_DATA element{};
    std::u16string instanceId;
    int rank = 0;
};

// An empty kept id means no node was worth keeping, and the list then has to be empty as well.
// Otherwise exactly the kept node must remain.
bool sameList(const std::vector<std::u16string>& present, const std::u16string& kept) {
    if (kept.empty()) return present.empty();
    return present.size() == 1 && equalsIgnoringCase(present[0], kept);
}

}  // namespace

PruneResult pruneDuplicateRoots() {
    PruneResult result;
    // Without DIGCF_PRESENT the set also holds nodes whose device is gone, which is how ghosts get
    // into the candidates.
    const p::HDEVINFO set = p::SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, p::DIGCF_ALLCLASSES);
    if (set == p::INVALID_HANDLE_VALUE) {
        reportApiFailure(u"SetupDiGetClassDevs(prune)", p::GetLastError());
        return result;
    }
    bool failed = false;
    std::vector<Candidate> candidates;
    for (p::DWORD index = 0;; ++index) {
        Candidate candidate;
        candidate.element.cbSize = sizeof candidate.element;
        if (!p::SetupDiEnumDeviceInfo(set, index, &candidate.element)) {
            // Any end other than ERROR_NO_MORE_ITEMS leaves the candidate list incomplete, and a
            // better node might be missing from it, so nothing is removed.
            if (p::GetLastError() != p::ERROR_NO_MORE_ITEMS) failed = true;
            break;
        }
        if (!hasRootHardwareId(set, &candidate.element)) continue;
        if (!readInstanceId(set, &candidate.element, candidate.instanceId)) {
            failed = true;
            break;
        }
        p::DEVINST node = 0;
        if (p::CM_Locate_DevNodeW(&node, candidate.instanceId.c_str(), p::CM_LOCATE_DEVNODE_NORMAL) == p::CR_SUCCESS) {
            p::ULONG status = 0, problem = 0;
            const bool read = p::CM_Get_DevNode_Status(&status, &problem, node, 0) == p::CR_SUCCESS;
            candidate.rank = read && (status & kDnStarted) && problem == 0 ? 2 : 1;
        }
        candidates.push_back(candidate);
    }

    // An index equal to candidates.size() means "none". Ties in rank go to the lowest instance id
    // ignoring case, so the choice does not depend on enumeration order: of ROOT\MEDIA\0001 and
    // ROOT\MEDIA\0000, both rank 2, the second is kept.
    std::size_t keep = candidates.size();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (keep == candidates.size() || candidates[i].rank > candidates[keep].rank ||
            (candidates[i].rank == candidates[keep].rank &&
             compareIgnoringCase(candidates[i].instanceId, candidates[keep].instanceId) < 0)) {
            keep = i;
        }
    }
    // If even the best candidate is a ghost, none is kept and the loop below removes them all.
    if (keep != candidates.size() && candidates[keep].rank == 0) keep = candidates.size();
    const std::u16string kept = keep == candidates.size() ? std::u16string() : candidates[keep].instanceId;

    int removed = 0;
    if (!failed) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (i == keep) continue;
            // The remove parameters must be attached to the element before the class installer is
            // called with DIF_REMOVE, which reads them from there.
            p::SP_REMOVEDEVICE_PARAMS params{{sizeof(p::SP_CLASSINSTALL_HEADER), p::DIF_REMOVE}, p::DI_REMOVEDEVICE_GLOBAL, 0};
            const char16_t* label = nullptr;
            if (!p::SetupDiSetClassInstallParamsW(set, &candidates[i].element, &params.ClassInstallHeader, sizeof params)) {
                label = u"SetupDiSetClassInstallParams(DIF_REMOVE duplicate)";
            } else if (!p::SetupDiCallClassInstaller(p::DIF_REMOVE, set, &candidates[i].element)) {
                label = u"SetupDiCallClassInstaller(DIF_REMOVE duplicate)";
            } else {
                // Counted before the restart flags are read, because the node has been removed
                // even if that read fails.
                ++removed;
                p::SP_DEVINSTALL_PARAMS_W install{};
                install.cbSize = sizeof install;
                if (!p::SetupDiGetDeviceInstallParamsW(set, &candidates[i].element, &install)) {
                    label = u"SetupDiGetDeviceInstallParams(duplicate)";
                } else if (install.Flags & (p::DI_NEEDRESTART | p::DI_NEEDREBOOT)) {
                    result.restartPending = true;
                }
            }
            if (label) {
                reportApiFailure(label, p::GetLastError());
                failed = true;
                break;
            }
        }
    }
    p::SetupDiDestroyDeviceInfoList(set);

    // The proof comes from fresh listings, not from the removal calls' return values, since a node
    // may leave the present list late or only after a restart.
    std::vector<std::u16string> present;
    bool listed = false;
    const p::ULONGLONG deadline = p::GetTickCount64() + kPruneWaitMs;
    for (;;) {
        listed = listPresentRoots(present);
        if (!listed) {
            failed = true;
            break;
        }
        if (sameList(present, kept) || p::GetTickCount64() >= deadline) break;
        p::Sleep(kPrunePollMs);
    }
    result.presentRoots = static_cast<std::uint32_t>(present.size());
    // An earlier failure blocks the proof even when the final list looks right.
    if (!failed && sameList(present, kept)) {
        result.proved = true;
    } else if (result.restartPending) {
        writeError(u"kova_devnode: RESULT=DUPLICATE_CLEANUP_REBOOT - duplicate removal is deferred; %zu present roots "
                   u"remain\n",
                   present.size());
    } else {
        writeError(u"kova_devnode: duplicate-root cleanup could not prove the selected live generation\n");
    }
    if (removed > 0) {
        writeOutput(u"kova_devnode: removed %d duplicate/ghost Root\\KovaAudio devnode(s)%ls\n", removed,
                    result.restartPending ? u" (restart pending)" : u"");
    }
    return result;
}

}  // namespace kova::devnode

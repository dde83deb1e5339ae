// What one durable step of an apply costs: a protected 4 KB write (write-through, flush,
// rename, folder sync) and a strict journal read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/bench_short_pass.h"
#include "tests/support/install_tree.h"
#include "updater/state/protected_write.h"
#include "updater/state/transaction_journal.h"

namespace {

namespace u = kova::updater;

// World and tree are set up once, outside the timing. The iterations write to the same path, so
// from the second one on the target already exists.
void BM_AtomicWriteProtected4KB(benchmark::State& state) {
    kova::test::SimWorld world;
    kova::test::InstallTree tree(world, 10);
    const std::string content(4096, 'j');
    for (auto _ : state) {
        if (!u::atomicWriteProtected(u"C:\\Program Files\\KOVA\\.kova-update-transaction.json", content, u::kJournalSddl))
            state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_AtomicWriteProtected4KB)->Unit(benchmark::kMillisecond)->Repetitions(kova::test::benchRepetitions(5))->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", [](const std::vector<double>& v) {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        // The index is cut down to a whole number: five repetitions give 0.95 * 4 = 3.8, so s[3],
        // the fourth smallest time. One repetition gives s[0].
        return s[static_cast<std::size_t>(0.95 * static_cast<double>(s.size() - 1))];
    });

// The journal is written once, before the timed loop. Each iteration reads it into a new object,
// so nothing from the previous read is left in it.
void BM_ReadTransactionJournal(benchmark::State& state) {
    kova::test::SimWorld world;
    kova::test::InstallTree tree(world, 10);
    u::TransactionJournal journal;
    journal.transactionId = u"0123456789abcdef0123456789abcdef";
    journal.originalVersions = {{"app", "1.0.0"}, {"engine", "1.0.0"}};
    journal.desiredVersions = {{"app", "1.1.0"}, {"engine", "1.1.0"}};
    // The two swaps differ in shape: this one lists three entries, the next has an empty list.
    journal.swaps.push_back({u"app", true, false, false, u"", {{u"KOVA.exe", true}, {u"kova_updater.exe", true}, {u"ui", true}}});
    journal.swaps.push_back({u"engine", false, true, false, u"", {}});
    // An error set here, before the loop starts, makes the loop run no iterations.
    if (!u::writeOtaJournal(u"C:\\Program Files\\KOVA", journal)) state.SkipWithError("write failed");
    for (auto _ : state) {
        u::TransactionJournal read;
        if (!u::readTransactionJournal(u"C:\\Program Files\\KOVA", read)) state.SkipWithError("read failed");
    }
}
BENCHMARK(BM_ReadTransactionJournal)->Unit(benchmark::kMicrosecond);

}  // namespace

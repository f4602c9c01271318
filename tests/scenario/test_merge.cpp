/*
 * Checks that the reports of a run's shards add up to one report of the whole run, and that
 * reports which do not belong together, or whose figures cannot be added, are refused with a
 * message. Shard reports start as structs from the fixture, a test edits them or copies of them,
 * text() turns them into named JSON, and mergeReports() takes those texts, so writing, reading,
 * judging and adding are exercised in one pass. After a merge the tests look at the summed report,
 * its judgement and its written forms; after a refusal they look at the error. No state is shared
 * between tests, since threeShards() builds new reports at each call.
 */
#include "ReportFixture.h"

#include "scenario/Merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace pump::scenario;
using namespace pump::scenario::test;

// The judgement is computed from the report as it stands at the call, so edits have to be made
// before it. The name given here is the one that error messages quote.
ReportText text(const std::string& name, const Report& report)
{
    return {name, reportJson(report, judge(fixtureScenario(), report))};
}

// Three shards of one run. Shard 1 alone misses 1 of 51 faults, above the
// 1 % the scenario allows (and its p99 is among the missed); the whole run
// misses 1 of 200, which holds.
std::vector<Report> threeShards()
{
    // The answers are 100 + 50 + 49 = 199, and shard 1 adds one missed and one ended fault, which
    // makes 201 for the run. The exact counts, percentages and percentiles expected below depend
    // on these numbers.
    return {
        shardReport({.index = 0, .count = 3, .published = 1000, .reactionMicros = spread(100, 1000, 900'000)}),
        shardReport({.index = 1,
                     .count = 3,
                     .published = 2000,
                     .reactionMicros = spread(50, 5000, 2'000'000),
                     .missed = 1,
                     .ended = 1}),
        shardReport({.index = 2,
                     .count = 3,
                     .published = 4000,
                     .reactionMicros = spread(49, 2000, 1'000'000),
                     .lateMicros = {7, 8}}),
    };
}

TEST(Merge, AddsShardsExactlyAndJudgesTheWhole)
{
    const std::vector<Report> shards = threeShards();
    // An ended fault weighs like a missed one: 50 answered, 1 missed and 1 ended make 52 faults,
    // and 2 of 52 is 3.846 %. This is asserted first because the test shows something only while a
    // shard fails alone and the whole run passes.
    ASSERT_EQ(judge(fixtureScenario(), shards[1]).verdicts[0].why,
              "missed or ended 3.846% above 1%; p99 >10s above 3s");

    // Given as 2, 0, 1, so that a merge which kept the order of its input would fail the index
    // check below.
    const std::vector<ReportText> texts = {text("s2.json", shards[2]), text("s0.json", shards[0]),
                                           text("s1.json", shards[1])};
    const auto merged = mergeReports(texts);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    const Report& m = merged->report;
    EXPECT_EQ(m.counters.at("published"), 7000u);
    EXPECT_EQ(m.counters.at("faults_injected"), 10u + 11 + 12);
    EXPECT_EQ(m.counters.at("commands_refused"), 0u);
    ASSERT_EQ(m.shards.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m.shards[i].index, i); // in shard order, whatever the order given
        // Series are kept with their shard, not added together, so the two points of each shard
        // must still be there.
        EXPECT_EQ(m.shards[i].series.size(), 2u);
    }

    // The expected sums are built in shard order, while the merge got the reports as 2, 0, 1.
    // Comparing whole histograms for equality, not just a count or a percentile, therefore also
    // shows that the order of adding makes no difference.
    pump::telemetry::Histogram ack;
    pump::telemetry::Histogram punctuality;
    ReactionFigures reactions;
    for (const Report& shard : shards) {
        ack.merge(shard.histograms.at("ack"));
        punctuality.merge(shard.histograms.at("punctuality"));
        reactions.merge(shard.reactions.at("faults answered"));
    }
    EXPECT_TRUE(m.histograms.at("ack") == ack);
    EXPECT_TRUE(m.histograms.at("punctuality") == punctuality);
    const ReactionFigures& r = m.reactions.at("faults answered");
    EXPECT_EQ(r.answered, 199u);
    EXPECT_EQ(r.missed, 1u);
    EXPECT_EQ(r.ended, 1u);
    EXPECT_TRUE(r.times == reactions.times);

    ASSERT_EQ(merged->judgement.verdicts.size(), 2u);
    // Here 2 of 201 is 0.995 %, just under the 1 % allowed. The percentages of the shards could
    // not give this figure by averaging; it has to be computed from the added counts.
    EXPECT_EQ(merged->judgement.verdicts[0].measured,
              "201 faults: 199 answered, 1 missed, 1 ended; missed or ended 0.995%; p50 542.5ms, p99 1.995s, max 2s");
    EXPECT_EQ(merged->header, "3 of 3 shards, 100 pumps, seed 17");
    EXPECT_EQ(merged->exitStatus, kExitPass);
    EXPECT_NE(merged->table.find("verdict: pass (exit 0)"), std::string::npos) << merged->table;
    // The JUnit text holds one test per expectation, hence two for the two verdicts above.
    EXPECT_NE(merged->junit.find("tests=\"2\" failures=\"0\" errors=\"0\""), std::string::npos);

    // The merged report reads back as the sum, and is a report like any
    // other: merged alone, it gives itself.
    const auto back = readReport(merged->json, "merged.json");
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->counters, m.counters);
    const auto again = mergeReports(std::vector{ReportText{"merged.json", merged->json}});
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->json, merged->json);
}

// Each shard names its earliest missed, slow and ended faults; the merged
// report names the earliest of all the shards' faults, as one process
// running the whole run would, and counts the rest.
TEST(Merge, NotedFaultsAreTheEarliestOfAllShards)
{
    // Builds a missed fault that begins `at` milliseconds after a fixed time. Name and time both
    // follow from `at`, so a fault can be built again for comparison, and a smaller `at` means an
    // earlier fault.
    const auto fault = [](std::int64_t at) {
        return NotedFault{"P" + std::to_string(at), 1'797'586'200'000 + at, NotedFault::Outcome::Missed, 0};
    };
    ReactionFigures whole;
    ReactionFigures shard[2];
    // Judged out of order, more than either keeps.
    for (std::int64_t at = 1300; at-- > 0;) {
        // The loop body sees 1299 down to 0, so each fault is earlier than those already noted and
        // a full list has to give up a later one for it. Even numbers go to shard 0 and odd ones
        // to shard 1, 650 each, so the two lists interleave in time.
        whole.note(fault(at));
        shard[at % 2].note(fault(at));
    }
    // Of 1300 faults the list keeps 0 to 999 and counts the other 300 as left out. The size is
    // asserted before front() and back(), which need a list that is not empty.
    ASSERT_EQ(whole.noted.size(), kMaxNotedFaults);
    EXPECT_EQ(whole.notedLeftOut, 300u);
    EXPECT_EQ(whole.noted.front(), fault(0));
    EXPECT_EQ(whole.noted.back(), fault(999));
    EXPECT_TRUE(std::is_sorted(whole.noted.begin(), whole.noted.end()));
    EXPECT_EQ(shard[1].notedLeftOut, 0u);

    // Neither half left anything out: 650 and 650 noted faults meet in one list, which must again
    // stop at 1000 and count 300 as left out. The result has to match the list that saw all the
    // faults itself, entry by entry.
    ReactionFigures merged = shard[0];
    merged.merge(shard[1]);
    EXPECT_EQ(merged.noted, whole.noted);
    EXPECT_EQ(merged.notedLeftOut, whole.notedLeftOut);

    // Through the reports and merge, with the shards' stages as they were.
    std::vector<Report> shards = threeShards();
    // The later fault goes into the first shard, so joining the lists in shard order would give 5,
    // 3. The merged report must hold 3, 5.
    shards[0].reactions["faults answered"].note(fault(5));
    shards[2].reactions["faults answered"].note(fault(3));
    // Stays below the 20 faults asked for in this stage, since the reader refuses a stage with
    // more faults injected than asked.
    shards[2].shards[0].stages[1].faultsInjected = 7;
    const std::vector<ReportText> texts = {text("s0.json", shards[0]), text("s1.json", shards[1]),
                                           text("s2.json", shards[2])};
    const auto m = mergeReports(texts);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->report.reactions.at("faults answered").noted, (std::vector{fault(3), fault(5)}));
    EXPECT_EQ(m->report.shards[2].stages[1].faultsInjected, 7u);
    EXPECT_EQ(m->report.shards[2].stages[1].faultsAsked, 20u);
}

// Each case breaks one thing in an otherwise complete set of shards, or leaves out or repeats a
// report. The expected message names the reports or shards concerned, so that whoever runs the
// merge knows which file to replace.
TEST(Merge, RefusesReportsThatAreNotTheShardsOfOneRun)
{
    const std::vector<Report> shards = threeShards();
    // Edits a copy, so `shards` stays as built and the cases do not affect one another.
    const auto changed = [&](std::size_t i, const std::function<void(Report&)>& edit) {
        Report r = shards[i];
        edit(r);
        return r;
    };
    // In the shard count case, pumps 34..66 are not what shard 1 of 4 would hold either, yet the
    // differing counts are what must be reported. In the pumps case the count agrees and the last
    // pump moves from 66 to 67, so the range itself is named.
    const struct
    {
        const char* what;
        std::vector<ReportText> reports;
        const char* message;
    } cases[] = {
        {"nothing to merge", {}, "merge needs at least one report"},
        {"a shard missing",
         {text("s0.json", shards[0]), text("s2.json", shards[2])},
         "shard 1/3 is missing: merge needs the reports of all 3 shards"},
        {"only one of three", {text("s1.json", shards[1])}, "shard 0/3, shard 2/3 are missing"},
        {"a shard counted twice",
         {text("s0.json", shards[0]), text("s1.json", shards[1]), text("s1-again.json", shards[1]),
          text("s2.json", shards[2])},
         R"(shard 1/3 is counted twice: in "s1.json" and in "s1-again.json")"},
        {"another scenario",
         {text("s0.json", shards[0]), text("s1.json", changed(1, [](Report& r) { r.scenario = "weekly"; })),
          text("s2.json", shards[2])},
         R"(reports "s0.json" and "s1.json" are of different scenarios ("nightly" and "weekly"))"},
        {"an edited scenario file",
         {text("s0.json", shards[0]), text("s1.json", changed(1, [](Report& r) { r.scenarioText += "# edited\n"; })),
          text("s2.json", shards[2])},
         R"(reports "s0.json" and "s1.json" are of scenario "nightly" from different scenario files)"},
        {"another seed",
         {text("s0.json", shards[0]), text("s1.json", shards[1]),
          text("s2.json", changed(2, [](Report& r) { r.seed = 18; }))},
         R"(reports "s0.json" and "s2.json" have different seeds (17 and 18))"},
        {"another run size",
         {text("s0.json", changed(0, [](Report& r) { r.pumps = 99; })), text("s1.json", shards[1]),
          text("s2.json", shards[2])},
         "are of runs of different sizes (99 and 100 pumps)"},
        {"another shard count",
         {text("s0.json", shards[0]), text("s1.json", changed(1, [](Report& r) { r.shardCount = 4; })),
          text("s2.json", shards[2])},
         "split the run into different numbers of shards (3 and 4)"},
        {"pumps that are not the shard's",
         {text("s0.json", shards[0]), text("s1.json", changed(1, [](Report& r) { r.shards[0].last += 1; })),
          text("s2.json", shards[2])},
         R"(report "s1.json": shard 1/3 holds pumps 34..67, but shard 1/3 of 100 pumps is 34..66)"},
        {"not a report", {{"notes.txt", "just some notes"}}, R"(report "notes.txt": not a report of this program)"},
    };
    for (const auto& c : cases) {
        const auto merged = mergeReports(c.reports);
        // The error is read only after this, as a merge that succeeded has none. The expected
        // message may be a part of the whole text.
        ASSERT_FALSE(merged.has_value()) << c.what;
        EXPECT_NE(merged.error().find(c.message), std::string::npos)
            << c.what << "\nwanted: " << c.message << "\ngot:    " << merged.error();
    }
}

// Counts that add up past 2^64-1 are refused, naming the report and the
// figure: wrapped, two shards that each fail alone would pass together.
TEST(Merge, RefusesCountsThatWouldWrapWhenAdded)
{
    // Half of 2^64: one shard can hold this count, but two of them add up to exactly 2^64, which
    // wraps to 0 in 64 bits.
    constexpr std::uint64_t kHalf = std::uint64_t(1) << 63;
    // Applies the same edit to both shards of a two-shard run. Each shard has one answered fault,
    // which the "all faults" case below counts on.
    const auto twoShards = [](const std::function<void(Report&)>& edit) {
        std::vector<ReportText> texts;
        for (std::uint64_t i = 0; i < 2; ++i) {
            Report r = shardReport({.index = i, .count = 2, .reactionMicros = {1000}});
            edit(r);
            texts.push_back(text("s" + std::to_string(i) + ".json", r));
        }
        return texts;
    };
    // A histogram of `n` values of 1 µs, as a report can hold it.
    const auto ones = [](std::uint64_t n) {
        // The parts must agree with one another: `n` values of 1 µs give a sum of `n`, with 1 as
        // both the smallest and the largest value. The result of restore() is dereferenced
        // unchecked, so parts it refuses must not be passed.
        pump::telemetry::Histogram::Parts parts;
        parts.buckets = {{pump::telemetry::Histogram::bucketOf(1), n}};
        parts.min = parts.max = 1;
        parts.sum = n;
        return *pump::telemetry::Histogram::restore(parts);
    };
    // In the "all faults" case no single figure wraps: ended adds up to 2^64-2 and answered to 2.
    // Only their total reaches 2^64, so checking the figures one by one would not be enough.
    const struct
    {
        const char* what;
        std::vector<ReportText> reports;
        const char* message;
    } cases[] = {
        {"a counter", twoShards([&](Report& r) { r.counters["commands_refused"] = kHalf; }),
         R"(report "s1.json": counters: "commands_refused" adds up past 2^64-1 with the reports before it)"},
        {"missed faults", twoShards([&](Report& r) { r.reactions["faults answered"].missed = kHalf; }),
         R"(report "s1.json": reactions.faults answered: "missed" adds up past 2^64-1)"},
        {"all faults", twoShards([&](Report& r) { r.reactions["faults answered"].ended = kHalf - 1; }),
         R"(report "s1.json": reactions.faults answered: "faults" adds up past 2^64-1)"},
        {"a histogram's buckets", twoShards([&](Report& r) { r.histograms["ack"] = ones(kHalf); }),
         R"(report "s1.json": histograms.ack: "count" adds up past 2^64-1)"},
    };
    for (const auto& c : cases) {
        // Shows that the refusal below comes from the adding and not from reading: in each report,
        // taken alone, the figures still fit in 64 bits.
        for (const ReportText& shard : c.reports)
            ASSERT_TRUE(readReport(shard.text, shard.name).has_value()) << c.what << ": each alone is a report";
        const auto merged = mergeReports(c.reports);
        ASSERT_FALSE(merged.has_value()) << c.what << ": " << merged->table;
        EXPECT_NE(merged.error().find(c.message), std::string::npos)
            << c.what << "\nwanted: " << c.message << "\ngot:    " << merged.error();
    }
}

// A fault answered after `within` is missed, so no run records such a time:
// a report that holds one was edited, and is refused; a time of exactly
// `within` is an answer.
TEST(Merge, RefusesAnsweredTimesBeyondWithin)
{
    // The fixture's `within` is 10 s, or 10'000'000 µs. The first two cases lie on the limit and
    // one microsecond past it, so a limit taken from rounded times would be noticed.
    const struct
    {
        std::uint64_t micros;
        bool accepted;
    } cases[] = {{10'000'000, true}, {10'000'001, false}, {20'000'000'000ULL, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.micros);
        // With the other figures left at their defaults this is the only shard of its run, so it
        // can be merged alone and nothing but the time decides. The 1000 µs answer beside it shows
        // that one time too long is enough to refuse the report.
        const Report forged = shardReport({.reactionMicros = {1000, c.micros}});
        const auto merged = mergeReports(std::vector{text("forged.json", forged)});
        ASSERT_EQ(merged.has_value(), c.accepted) << (merged ? merged->table : merged.error());
        if (!c.accepted) {
            // The expected number comes from the histogram's own maximum, which is what the
            // message has to quote.
            EXPECT_EQ(merged.error(), R"(report "forged.json": reactions.faults answered: an answer after )" +
                                          std::to_string(forged.reactions.at("faults answered").times.max()) +
                                          R"( µs is beyond "within" (10000000 µs))");
        }
    }
}

} // namespace

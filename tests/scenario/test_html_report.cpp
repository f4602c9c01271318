#include "scenario/HtmlReport.h"

#include "ReportFixture.h"
#include "scenario/Series.h"
#include "support/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace pump::scenario {
namespace {

using test::fixtureScenario;
using test::ShardFigures;
using test::shardReport;

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The page's data element, read back as JSON.
pump::test::Json pageData(const std::string& page)
{
    const std::string open = "<script type=\"application/json\" id=\"data\">";
    const std::size_t from = page.find(open);
    EXPECT_NE(from, std::string::npos);
    const std::size_t start = from + open.size();
    const std::string json = page.substr(start, page.find("</script>", start) - start);
    std::string error;
    pump::test::Json data = pump::test::Json::parse(json, &error);
    EXPECT_EQ(error, "") << json.substr(0, 400);
    return data;
}

TEST(HtmlReport, HostileNamesStayText)
{
    const std::string hostile = "</script><script>alert(1)</script><!-- & \xE2\x80\xA8 \xE2\x80\xA9";
    Report report = shardReport({.index = 0, .count = 1, .published = 500, .reactionMicros = {1500, 2500}});
    report.scenario = hostile;
    report.shards[0].stages[0].name = "<img src=x onerror=alert(2)>";
    Judgement judgement = judge(fixtureScenario(), report);
    judgement.verdicts[0].name = hostile;
    judgement.verdicts[0].why = "</SCRIPT >";
    judgement.health.reasons.push_back("<b>bold</b>");

    const std::string page = htmlReport(report, judgement);
    // The three script elements of the page and no other: the data, the
    // chart library, the page's own script.
    std::string lower = page;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(occurrences(lower, "<script"), 3u);
    EXPECT_EQ(occurrences(lower, "</script"), 3u);
    EXPECT_EQ(occurrences(page, "<img"), 0u);
    EXPECT_EQ(occurrences(page, "<b>"), 0u);
    // A line separator would end a string in older script engines: none
    // inside a script element.
    const std::size_t scripts = page.find("<script");
    EXPECT_EQ(page.find("\xE2\x80\xA8", scripts), std::string::npos);
    EXPECT_EQ(page.find("\xE2\x80\xA9", scripts), std::string::npos);
    // The title is markup too: escaped there.
    EXPECT_NE(page.find("<title>&lt;/script&gt;&lt;script&gt;alert(1)"), std::string::npos);

    // What the page shows is the names as they were.
    const pump::test::Json data = pageData(page);
    EXPECT_EQ(data["scenario"].toString(), hostile);
    EXPECT_EQ(data["expectations"].at(0)["name"].toString(), hostile);
    EXPECT_EQ(data["expectations"].at(0)["why"].toString(), "</SCRIPT >");
    EXPECT_EQ(data["reasons"].at(0).toString(), "<b>bold</b>");
    EXPECT_EQ(data["time"]["stages"].at(0)["name"].toString(), "<img src=x onerror=alert(2)>");
}

TEST(HtmlReport, ScriptSafeJson)
{
    const struct
    {
        std::string in;
        std::string out;
    } cases[] = {
        {R"({"a":"</script>"})", R"({"a":"\u003c/script\u003e"})"},
        {R"({"a":"x&y"})", R"({"a":"x\u0026y"})"},
        {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
        // Other characters of the same lead byte stay as they are.
        {"\"\xE2\x80\x94\"", "\"\xE2\x80\x94\""},
        {"\"\xE2\x80\"", "\"\xE2\x80\""},
        {R"({"n":[1,2.5,null]})", R"({"n":[1,2.5,null]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonForScript(c.in), c.out) << c.in;
}

// The page carries the figures the charts need: the verdict, the series as
// rates, the reaction's buckets whole and its bound from the scenario.
TEST(HtmlReport, PageHoldsTheRunsFigures)
{
    Report report = shardReport({.published = 1000, .reactionMicros = test::spread(50, 1000, 900'000), .missed = 2});
    report.shards[0].series[0].figures["punctuality_p99_us"] = 2500;
    const Judgement judgement = judge(fixtureScenario(), report);
    const pump::test::Json data = pageData(htmlReport(report, judgement));

    EXPECT_EQ(data["result"].toString(), std::string(resultName(judgement.result)));
    EXPECT_EQ(data["exitStatus"].toInt(), judgement.exitStatus);
    ASSERT_EQ(data["expectations"].size(), judgement.verdicts.size());
    EXPECT_EQ(data["expectations"].at(0)["bound"].toString(), judgement.verdicts[0].bound);
    EXPECT_EQ(data["expectations"].at(0)["measured"].toString(), judgement.verdicts[0].measured);

    const pump::test::Json& time = data["time"];
    ASSERT_EQ(time["t"].size(), 2u);
    EXPECT_DOUBLE_EQ(time["t"].at(1).toDouble(), 30.01);
    // 500 records in the first 5 s, 500 in the next 25.01 s.
    EXPECT_DOUBLE_EQ(time["records"].at(0).toDouble(), 100);
    EXPECT_NEAR(time["records"].at(1).toDouble(), 500 / 25.01, 0.001);
    EXPECT_DOUBLE_EQ(time["lateP99"].at(0).toDouble(), 2.5);
    EXPECT_TRUE(time["lateP99"].at(1).isNull());
    EXPECT_DOUBLE_EQ(time["busy"].at(1).toDouble(), 35);
    EXPECT_DOUBLE_EQ(time["lateLimit"].toDouble(), 100);
    EXPECT_DOUBLE_EQ(time["busyLimit"].toDouble(), 90);
    EXPECT_EQ(time["stages"].at(1)["name"].toString(), "faults");
    EXPECT_DOUBLE_EQ(time["stages"].at(1)["start"].toDouble(), 10.004);
    EXPECT_DOUBLE_EQ(time["stages"].at(1)["end"].toDouble(), 30.01);

    ASSERT_EQ(data["reactions"].size(), 1u);
    const pump::test::Json& reaction = data["reactions"].at(0);
    EXPECT_EQ(reaction["answered"].toInt(), 50);
    EXPECT_EQ(reaction["missed"].toInt(), 2);
    EXPECT_DOUBLE_EQ(reaction["within"].toDouble(), 10'000);
    EXPECT_DOUBLE_EQ(reaction["bounds"].at(0).at(1).toDouble(), 3000);
    int counted = 0;
    for (std::size_t i = 0; i < reaction["buckets"].size(); ++i)
        counted += reaction["buckets"].at(i).at(1).toInt();
    EXPECT_EQ(counted, 50);
    // The top percentiles are the missed faults', drawn at `within`.
    const pump::test::Json& top = reaction["curve"].at(reaction["curve"].size() - 1);
    EXPECT_DOUBLE_EQ(top.at(0).toDouble(), 100);
    EXPECT_DOUBLE_EQ(top.at(1).toDouble(), 10'000);
    EXPECT_TRUE(top.at(2).toBool());
    EXPECT_FALSE(reaction["curve"].at(0).at(2).toBool(true));
    EXPECT_FALSE(data.contains("shards"));
}

// Two shards: their series added point by point (the worst interval of
// either for the generator's health), and a row each.
TEST(HtmlReport, ShardsAddedAndListed)
{
    Report a = shardReport({.index = 0, .count = 2, .published = 400, .reactionMicros = {}});
    Report b = shardReport({.index = 1, .count = 2, .published = 600, .reactionMicros = {}, .busy = {0.5, 0.1}});
    a.shards.push_back(b.shards[0]);
    a.shardCount = 2;
    const pump::test::Json data = pageData(htmlReport(a, judge(fixtureScenario(), a)));
    EXPECT_DOUBLE_EQ(data["time"]["connected"].at(0).toDouble(), 100);
    EXPECT_DOUBLE_EQ(data["time"]["records"].at(0).toDouble(), 100); // 500 in 5 s
    EXPECT_DOUBLE_EQ(data["time"]["busy"].at(0).toDouble(), 50);
    EXPECT_DOUBLE_EQ(data["time"]["busy"].at(1).toDouble(), 35);
    ASSERT_EQ(data["shards"].size(), 2u);
    EXPECT_EQ(data["shards"].at(1)["first"].toInt(), 51);
    EXPECT_DOUBLE_EQ(data["shards"].at(1)["records"].toDouble(), 600);
    EXPECT_DOUBLE_EQ(data["shards"].at(1)["busyMax"].toDouble(), 50);
}

// A report of an hour of 19,000 pumps with stats every 5 s, and one of a
// day with stats every second: each page stays under 1 MB, with every
// histogram bucket kept.
TEST(HtmlReport, LongRunsStaySmall)
{
    for (const auto& [seconds, every] : {std::pair{3600, 5}, {86'400, 1}}) {
        Report report = shardReport({.published = 0, .reactionMicros = {}});
        ShardRun& shard = report.shards[0];
        shard.series.clear();
        shard.busy.clear();
        report.pumps = 19'000;
        for (int at = every; at <= seconds; at += every) {
            SeriesPoint point;
            point.elapsedMs = std::int64_t(at) * 1000 + 3;
            point.stage = at < seconds / 2 ? "steady" : "faults";
            const std::uint64_t n = std::uint64_t(at);
            point.figures = statsFigures(Stats{});
            for (auto& [name, value] : point.figures)
                value = n * 3800 + name.size();
            point.figures["connected"] = 19'000;
            point.figures["punctuality_p99_us"] = 1234 + n % 977;
            shard.series.push_back(std::move(point));
            shard.busy.push_back(double(n % 100) / 101);
        }
        shard.endedMs = std::int64_t(seconds) * 1000 + 3;
        // Reaction times and punctuality over every bucket up to 10 s.
        ReactionFigures& reaction = report.reactions["faults answered"];
        reaction = {};
        for (std::uint64_t us = 0; us < 10'000'000; us = us < 1000 ? us + 1 : us + us / 200)
            reaction.times.record(us);
        reaction.answered = reaction.times.count();
        report.histograms["punctuality"] = shard.punctuality = reaction.times;
        std::size_t buckets = 0;
        reaction.times.forEachBucket([&](std::size_t, std::uint64_t) { ++buckets; });

        const std::string page = htmlReport(report, judge(fixtureScenario(), report));
        EXPECT_LT(page.size(), 1'000'000u) << seconds << " s";
        RecordProperty("bytes_" + std::to_string(seconds) + "s_every_" + std::to_string(every) + "s",
                       std::to_string(page.size()));
        const pump::test::Json data = pageData(page);
        EXPECT_EQ(data["reactions"].at(0)["buckets"].size(), buckets);
        EXPECT_LE(data["time"]["t"].size(), kSeriesCeiling);
        EXPECT_EQ(data["time"]["points"].toInt(), seconds / every);
    }
}

} // namespace
} // namespace pump::scenario

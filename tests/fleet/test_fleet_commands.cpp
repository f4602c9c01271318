// A fleet of twins against a real mosquitto while one pump is sent a
// command of 40 MiB: refused unread, it holds up no pump, its ack and its
// console lines stay small, and the process holds little more than the
// bytes that arrived (read from /proc, Linux).

#include "fleet/Fleet.h"
#include "loop/uv/UvEventLoop.h"
#include "support/Mosquitto.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>

using namespace pump::fleet;
using pump::test::MosquittoBroker;
using namespace std::chrono_literals;

namespace {

// The most this process has held in memory so far (VmHWM), in bytes.
std::uint64_t peakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

TEST(FleetCommands, AFortyMebibyteCommandHoldsUpNoPumpAndItsAckStaysSmall)
{
    constexpr std::uint64_t pumps = 50;
    constexpr std::size_t commandBytes = std::size_t(40) << 20;
    constexpr auto period = 100ms;
    MosquittoBroker broker;

    // NULs, which an ack escaped six bytes for one. Written in pieces and
    // sent by mosquitto_pub from the file, so that this process holds only
    // what the fleet makes of the command.
    pump::test::TemporaryDir dir;
    const std::string commandFile = dir.filePath("command");
    {
        std::ofstream out(commandFile, std::ios::binary);
        const std::string piece(1 << 20, '\0');
        for (std::size_t written = 0; written < commandBytes; written += piece.size())
            out.write(piece.data(), std::streamsize(piece.size()));
        ASSERT_TRUE(out.good());
    }

    FleetConfig config;
    config.pumps = {1, pumps};
    config.idTemplate = DeviceIdTemplate::parse("BIG{n:2}").value();
    config.reportPeriod = period;
    config.connectRate = 5000;
    config.statsInterval = 1h;
    config.verbose = true; // every console line passes through `out` below
    config.broker.host = "127.0.0.1";
    config.broker.port = broker.port();
    config.broker.user = MosquittoBroker::user;
    config.broker.password = MosquittoBroker::password;
    config.twin = TwinSettings{};

    // What the lines say, kept short: a line of megabytes is a failure, not
    // something to hold on to.
    std::map<std::string, std::uint64_t> records; // by device id
    std::uint64_t subscribed = 0;
    std::size_t longestLine = 0;
    std::string ack, received; // of the large command's pump
    FleetOutput output;
    output.out = [&](std::string_view line) {
        longestLine = std::max(longestLine, line.size());
        const std::string_view id = line.substr(1, line.find(']') - 1);
        if (line.find("📤 上报状态: ") != std::string_view::npos)
            ++records[std::string(id)];
        else if (line.find("📥 已订阅 ") != std::string_view::npos)
            ++subscribed;
        else if (id == "BIG01" && line.find("↩️ 应答: ") != std::string_view::npos)
            ack = line.substr(0, 4096);
        else if (id == "BIG01" && line.find("📩 收到消息: ") != std::string_view::npos)
            received = line.substr(0, 4096);
    };

    pump::loop::UvEventLoop loop;
    Fleet fleet(std::move(config), std::move(output), loop);
    std::unique_ptr<pump::test::Process> publisher;
    std::uint64_t peakBefore = 0;
    std::map<std::string, std::uint64_t> recordsBefore;
    std::chrono::milliseconds sentAt{0}, windowEnd{0};
    const auto watch = fleet.loop().createTimer([&] {
        const auto now = fleet.loop().now();
        if (sentAt == 0ms) {
            // Every pump is up and reporting: the command goes out.
            if (subscribed < pumps || records.size() < pumps)
                return;
            peakBefore = peakResidentBytes();
            recordsBefore = records;
            publisher = std::make_unique<pump::test::Process>(std::vector<std::string>{
                "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", MosquittoBroker::user,
                "-P", MosquittoBroker::password, "-t", "pump/control/BIG01", "-f", commandFile});
            sentAt = now;
            return;
        }
        // Records for a while after the ack, so that the window holds the
        // command's whole arrival and what came after it.
        if (windowEnd == 0ms && !ack.empty())
            windowEnd = now + 3s;
        if (windowEnd != 0ms && now >= windowEnd)
            fleet.stop();
    });
    watch->startRepeating(20ms);
    const auto hang = fleet.loop().createTimer([&] { fleet.stop(); });
    hang->start(120s);
    ASSERT_EQ(fleet.run(), 0);
    if (publisher)
        publisher->waitForExit(10s);
    ASSERT_NE(sentAt, 0ms) << "the pumps never all reported";
    ASSERT_FALSE(ack.empty()) << "no ack for the large command";

    const std::uint64_t grown = peakResidentBytes() - peakBefore;
    RecordProperty("peak_growth_bytes", std::to_string(grown));
    RecordProperty("ack_line_bytes", std::to_string(ack.size()));
    // libmosquitto reads the packet into one buffer and copies the payload
    // into another, and the session hands a third to the pump; nothing more.
    EXPECT_LT(grown, 4 * commandBytes) << "the peak grew by " << grown << " bytes";

    // The ack and the console lines say why and how large, nothing more.
    EXPECT_LT(longestLine, 1024u);
    EXPECT_NE(ack.find(R"("accepted":false)"), std::string::npos) << ack.substr(0, 300);
    EXPECT_NE(ack.find(R"("bytes":41943040)"), std::string::npos) << ack.substr(0, 300);
    EXPECT_NE(received.find("(41943040 bytes"), std::string::npos) << received.substr(0, 300);

    // The other pumps went on reporting while the command arrived and was
    // refused: each published at least half the records its period gives in
    // the window, reading 40 MiB and a busy machine included. (When the
    // command was copied into its ack, they published a sixth.)
    const std::uint64_t due = std::uint64_t((windowEnd - sentAt) / period);
    std::uint64_t fewest = due;
    for (std::uint64_t n = 2; n <= pumps; ++n) {
        const std::string id = "BIG" + std::string(n < 10 ? "0" : "") + std::to_string(n);
        SCOPED_TRACE(id);
        EXPECT_GE(records[id] - recordsBefore[id], due / 2) << "of " << due;
        fewest = std::min(fewest, records[id] - recordsBefore[id]);
    }
    RecordProperty("records_due", std::to_string(due));
    RecordProperty("fewest_records", std::to_string(fewest));
}

} // namespace

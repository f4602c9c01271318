/*
 * Checks how broker settings are merged from command-line options, environment variables, an INI
 * file and a password file, and which errors and warnings come of it. A test fills a
 * SettingsSources, hands it to loadSettings and inspects the result, which holds either settings
 * or an error text, beside a list of warnings. Most tests are tables whose rows each start from
 * fresh sources but share one temporary folder, so a file written for one row is still there for
 * the next. The fixture for refused input also puts the password into the environment, so that
 * each refusal is searched for a leak as well. The TLS part builds on that fixture and adds copies
 * of certificates and a key.
 */
#include "support/Certificates.h"
#include "TestFiles.h"

#include "config/Settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

namespace {

namespace config = pump::config;
using pump::test::contains;
using pump::test::environmentOf;
using pump::test::Variables;
using Perms = std::filesystem::perms;

// Serves both as the password and as the text searched for in messages. It has no blanks, quotes
// or line breaks, so it reads the same from an INI value, a password file or a variable, and a
// plain substring search finds it.
const std::string kSecret = "Sup3rS3cretPassw0rd1x";

// The command line's broker options and the environment, as the program
// hands them to the settings.
struct SettingsSources : config::BrokerOptions
{
    // Kept beside the inherited options because the loader takes the environment as an argument of
    // its own; loadSettings passes the two on separately.
    Variables environment;
};

// All tests load through here. Variables come from the map in the sources, so a row sets or drops
// one by editing the map and needs no setenv call that would have to be undone afterwards.
config::SettingsResult loadSettings(const SettingsSources& sources)
{
    return config::loadBrokerSettings(sources, environmentOf(sources.environment));
}

// Puts a line break after each entry, the last included, and gives an empty text for an empty
// list. It feeds failure output, and also lets one search cover all warnings of a result.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Gives the file exactly these permission bits. With replace, bits that are not named are cleared,
// so the umask in force when the file was written has no influence on the warnings. A failure
// throws and so fails the test.
void setPermissions(const std::string& path, Perms perms)
{
    std::filesystem::permissions(path, perms, std::filesystem::perm_options::replace);
}

// GoogleTest builds a new fixture object for each test, so the folder is set up once per test and
// not once per table row.
class SettingsTest : public ::testing::Test
{
protected:
    // Returns the file's path, so that a call can be assigned straight to a config or password
    // file option. Rows reuse names such as "values.ini" and count on the new content replacing
    // the old.
    std::string write(const std::string& name, std::string_view content) { return dir.write(name, content); }

    // No default file unless a test writes one: a developer's own settings
    // must not leak into the results.
    SettingsSources sources() const
    {
        // The default path is set but normally names no file. That is no error, unlike a missing
        // file given with --config, which BadValuesStopWithAMessageNamingSettingAndSource expects
        // to be refused.
        SettingsSources s;
        s.defaultConfigFile = dir.filePath("default.ini");
        return s;
    }

    pump::test::TempDir dir;
};

// The error as the program shows it, or nothing when the settings loaded.
std::string errorOf(const config::SettingsResult& result)
{
    // The error is asked for only when there is no value. An empty return therefore means success,
    // which is why expectEachRefused insists on a text that is not empty.
    return result.settings ? std::string() : result.settings.error();
}

// Filled by position in the tables: host, port, user, password. An empty text stands for a setting
// that no source gave, because the loaded settings show an unset value as an empty string too.
struct Expected
{
    std::string host;
    int port;
    std::string user;
    std::string password;
};

void expectSettings(const config::SettingsResult& result, const Expected& expected)
{
    // The lines below dereference the settings, so a failed load has to leave here. ASSERT returns
    // from this helper only; the calling loop goes on with its next row.
    ASSERT_TRUE(result.settings.has_value()) << errorOf(result);
    EXPECT_TRUE(errorOf(result).empty());
    EXPECT_EQ(result.settings->_brokerHost, expected.host);
    EXPECT_EQ(result.settings->_brokerPort, expected.port);
    EXPECT_EQ(result.settings->_brokerUser, expected.user);
    EXPECT_EQ(result.settings->_brokerPassword, expected.password);
}

// This file and the environment below give all four settings, each with a value of its own. With
// port 1884 from the file, 1885 from the environment and 1886 from the option, a wrong result
// shows at once which source won.
const std::string kFullFile = "[broker]\nhost=file.example\nport=1884\nuser=fileUser\npassword=filePass\n";
const Variables kFullEnv{
    {"PUMP_SIMULATOR_BROKER_HOST", "env.example"},
    {"PUMP_SIMULATOR_BROKER_PORT", "1885"},
    {"PUMP_SIMULATOR_BROKER_USER", "envUser"},
    {"PUMP_SIMULATOR_BROKER_PASSWORD", "envPass"},
};

// Rows are filled by position, so the order of the fields matters. `{}` for an optional leaves
// that source out, which differs from a source given with an empty text.
struct PrecedenceCase
{
    const char* name;
    std::optional<std::string> configFile;  // given with --config
    std::optional<std::string> defaultFile; // at the per-user default path
    Variables environment;
    std::optional<std::string> host, port, user;
    // The content of the file, not its path; the loop writes it out and puts the resulting path
    // into the sources. The two settings files above work the same way.
    std::optional<std::string> passwordFile;
    Expected expected;
};

TEST_F(SettingsTest, LaterSourcesOverrideEarlierOnesSettingBySetting)
{
    // Precedence is decided for each setting alone. In the row "each setting from its own highest
    // source" the host comes from the file, port 1887 from the environment over no port in the
    // file, and optUser from the option over fileUser, while the password stays empty. The two
    // settings files are the exception: an explicit one replaces the default file whole, so the
    // user and port of the default file do not shine through.
    const std::vector<PrecedenceCase> cases{
        {"nothing given: port 1883, anonymous, no host", {}, {}, {}, {}, {}, {}, {}, {"", 1883, "", ""}},
        {"settings file only", kFullFile, {}, {}, {}, {}, {}, {}, {"file.example", 1884, "fileUser", "filePass"}},
        {"environment over file", kFullFile, {}, kFullEnv, {}, {}, {}, {}, {"env.example", 1885, "envUser", "envPass"}},
        {"options over environment",
         kFullFile,
         {},
         kFullEnv,
         "opt.example",
         "1886",
         "optUser",
         "optPass\n",
         {"opt.example", 1886, "optUser", "optPass"}},
        {"each setting from its own highest source",
         "[broker]\nhost=file.example\nuser=fileUser\n",
         {},
         {{"PUMP_SIMULATOR_BROKER_PORT", "1887"}},
         {},
         {},
         "optUser",
         {},
         {"file.example", 1887, "optUser", ""}},
        {"empty environment variables count as unset",
         kFullFile,
         {},
         {{"PUMP_SIMULATOR_BROKER_HOST", ""},
          {"PUMP_SIMULATOR_BROKER_PORT", ""},
          {"PUMP_SIMULATOR_BROKER_USER", ""},
          {"PUMP_SIMULATOR_BROKER_PASSWORD", ""}},
         {},
         {},
         {},
         {},
         {"file.example", 1884, "fileUser", "filePass"}},
        {"per-user default file when no --config",
         {},
         kFullFile,
         {},
         {},
         {},
         {},
         {},
         {"file.example", 1884, "fileUser", "filePass"}},
        {"--config replaces the default file, no merging",
         "[broker]\nhost=explicit.example\n",
         kFullFile,
         {},
         {},
         {},
         {},
         {},
         {"explicit.example", 1883, "", ""}},
        {"keys outside [broker] are ignored",
         "[other]\nhost=x\n[broker]\nport=2000\n",
         {},
         {},
         {},
         {},
         {},
         {},
         {"", 2000, "", ""}},
        {"a comma in an unquoted value is kept",
         "[broker]\npassword=a,b\n",
         {},
         {},
         {},
         {},
         {},
         {},
         {"", 1883, "", "a,b"}},
        {"blanks around a port are forgiven",
         {},
         {},
         {{"PUMP_SIMULATOR_BROKER_PORT", " 8883 "}},
         {},
         {},
         {},
         {},
         {"", 8883, "", ""}},
        {"port range ends are valid",
         {},
         {},
         {{"PUMP_SIMULATOR_BROKER_PORT", "1"}},
         {},
         "65535",
         {},
         {},
         {"", 65535, "", ""}},
    };
    for (const PrecedenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh sources for each row, so that no option or variable of the row before lingers.
        SettingsSources s = sources();
        if (c.configFile)
            s.configFile = write("explicit.ini", *c.configFile);
        // Rows share the folder, so a default file from an earlier row must go first. Otherwise
        // the row with port " 8883 ", which names no settings file, would pick up the leftover
        // default.ini and get the host file.example instead of none. Removing a file that does not
        // exist is no error.
        std::filesystem::remove(*s.defaultConfigFile);
        if (c.defaultFile)
            write("default.ini", *c.defaultFile);
        // An absent optional is copied as absent, so the option counts as not given rather than as
        // given empty.
        s.environment = c.environment;
        s.host = c.host;
        s.port = c.port;
        s.user = c.user;
        if (c.passwordFile)
            s.passwordFile = write("password", *c.passwordFile);
        expectSettings(loadSettings(s), c.expected);
    }
}

TEST_F(SettingsTest, PasswordFileLosesExactlyOneTrailingLineBreak)
{
    // Only one line break goes, and "\r\n" counts as one: "pw\n\n" keeps its first "\n", and
    // "pw\r\n\r\n" keeps "\r\n". Blanks are part of the password here, unlike in an unquoted INI
    // value. Both long rows make files of 65536 bytes, 65535 characters plus a line break or 65536
    // characters without one; the error test uses 65537 to cross the limit.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"pw", "pw"},
        {"pw\n", "pw"},
        {"pw\r\n", "pw"},
        {"pw\n\n", "pw\n"},
        {"pw\r\n\r\n", "pw\r\n"},
        {" pw \n", " pw "},
        {"", ""},
        {"\xe5\xaf\x86\xe7\xa0\x81\n", "密码"},
        // The longest password MQTT carries, with its line break, and a
        // file of exactly 64 KiB.
        {std::string(65535, 'x') + "\n", std::string(65535, 'x')},
        {std::string(65536, 'y'), std::string(65536, 'y')},
    };
    for (const auto& [content, password] : cases) {
        // Cut to 40 bytes so that a failure in one of the long rows does not print 64 KiB. Shorter
        // contents are shown whole.
        SCOPED_TRACE(content.substr(0, 40));
        SettingsSources s = sources();
        s.passwordFile = write("password", content);
        // No row has a user name, so these loads concern a password alone. It still reaches the
        // settings; expectSettings looks at values and not at warnings.
        expectSettings(loadSettings(s), {"", 1883, "", password});
    }
}

// Passwords are made of whatever characters a generator picks; a reader in
// the usual INI manner would take `;` as a comment, `,` as a list and `\` as
// an escape.
TEST_F(SettingsTest, BrokerValuesAreReadAsWritten)
{
    struct Case
    {
        // Placed after the "[broker]" line. A row may hold several lines and even open another
        // section, as those with "[other]" do.
        std::string lines;                   // the [broker] section's body
        std::optional<std::string> password; // absent: unset
    };
    // The rows pin down a small set of rules. The first "=" splits key from value, so "a=b=" stays
    // whole. Blanks around the value go, then one enclosing pair of quotes: "\"quote\"inside\""
    // loses only its outer two, while a lone quote or one that is never closed is kept. Blanks
    // within quotes survive. Keys are case-sensitive, the last of two equal keys wins, and a
    // comment starts only where the line itself does.
    const std::vector<Case> cases{
        {"password=a;b", "a;b"},
        {"password=a,b,c", "a,b,c"},
        {"password=x#y ;z", "x#y ;z"},
        {"password=C:\\dir\\n\\x41", "C:\\dir\\n\\x41"},
        {"password=a=b=", "a=b="},
        {"password=@String(x)", "@String(x)"},
        {"password=  padded\t ", "padded"},
        {"password=\"a;b\"", "a;b"},
        {"password=\" inner blanks \"", " inner blanks "},
        {"password=\"quote\"inside\"", "quote\"inside"},
        {"password=\"", "\""},
        {"password=\"open", "\"open"},
        {"password=\"\"", std::nullopt},
        {"password=", std::nullopt},
        {"password=\xe5\xaf\x86\xe7\xa0\x81", "密码"},
        {"password=crlf\r\n", "crlf"},
        {"\xef\xbb\xbfpassword=after-bom", "after-bom"}, // BOM before the section header
        {" password = spaced ", "spaced"},
        {"; password=commented", std::nullopt},
        {"  # password=commented", std::nullopt},
        {"Password=wrong-case", std::nullopt},
        {"password=first\npassword=second", "second"},
        {"password=kept\n[other]\npassword=elsewhere", "kept"},
        {"password=kept\n[ broker ]\nuser=u", "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        SettingsSources s = sources();
        std::string content = "[broker]\n" + c.lines + "\n";
        // A byte order mark has to be the first thing in the file, so its three bytes are moved
        // from the row's body to before the section header. Left in place, they would stand in
        // front of the key on the second line.
        if (c.lines.starts_with("\xef\xbb\xbf"))
            content = "\xef\xbb\xbf[broker]\n" + c.lines.substr(3) + "\n";
        s.configFile = write("values.ini", content);
        // Gives the password a user name to go with, so that the rows are about reading values
        // only.
        s.user = "u";
        const config::SettingsResult result = loadSettings(s);
        // Unlike in expectSettings, this ASSERT stands in the test body, so a row that fails to
        // load ends the whole test.
        ASSERT_TRUE(result.settings.has_value()) << errorOf(result);
        // The settings have no separate state for an absent password, so a row marked unset is
        // compared with an empty text. `password=` and `password=""` both end up there.
        EXPECT_EQ(result.settings->_brokerPassword, c.password.value_or(std::string()));
    }

    // The same rules for every key.
    SettingsSources s = sources();
    // One line for each rule: the quotes around the host go and its ";" stays, the user keeps ","
    // and ";" without quotes, and the blanks around 1884 are dropped before it is read as a
    // number.
    s.configFile = write("all.ini", "[broker]\nhost=\"h;1\"\nuser=a,b;c\nport= 1884 \n");
    expectSettings(loadSettings(s), {"h;1", 1884, "a,b;c", ""});
}

// Like ssh and mosquitto: a secret that other users can read is worth a
// word, once per file, naming it and the fix. Pipes and devices have no
// such bits worth reading.
TEST_F(SettingsTest, WarnsOncePerFileThatOtherUsersMayReadOrWrite)
{
    // Mode 0600, which draws no warning. The rows add single bits to it: the umask 022 row adds
    // 0040 and 0004, which makes 0644. As the owner can always read and write, the next row can
    // write the same files again.
    const Perms owner = Perms::owner_read | Perms::owner_write;
    struct Case
    {
        const char* name;
        Perms settingsFile;
        Perms passwordFile;
        // The order counts, since warnings are compared by index: the settings file comes before
        // the password file.
        std::vector<std::string> warnedAbout; // "settings" and/or "password"
    };
    const std::vector<Case> cases{
        {"both private", owner, owner, {}},
        {"settings file readable by all (umask 022)",
         owner | Perms::group_read | Perms::others_read,
         owner,
         {"settings"}},
        {"settings file writable by the group", owner | Perms::group_write, owner, {"settings"}},
        {"password file readable by the group", owner, owner | Perms::group_read, {"password"}},
        {"password file writable by others", owner, owner | Perms::others_write, {"password"}},
        {"both shared", owner | Perms::others_read, owner | Perms::group_read, {"settings", "password"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSources s = sources();
        // With a user name: a password without one earns a warning of its own.
        s.configFile = write("perm.ini", "[broker]\nuser=u\npassword=" + kSecret + "\n");
        // Both files hold the secret, so a warning that quoted the content of either one would be
        // caught below.
        s.passwordFile = write("perm.pw", kSecret);
        // The bits are set after writing, because the files are written anew for each row and may
        // still carry those of the row before.
        setPermissions(s.configFile, c.settingsFile);
        setPermissions(*s.passwordFile, c.passwordFile);
        const config::SettingsResult result = loadSettings(s);
        ASSERT_TRUE(result.settings.has_value()) << errorOf(result);
        // The loop below indexes the warnings by the row's list, so the sizes must match before it
        // starts. This also shows that a file shared in two ways, such as with group and others,
        // gets one warning and not two.
        ASSERT_EQ(result.warnings.size(), c.warnedAbout.size()) << joined(result.warnings);
        for (std::size_t i = 0; i < c.warnedAbout.size(); ++i) {
            const std::string& warning = result.warnings[i];
            // The same word picks the path and, with " file" after it, the wording expected in the
            // warning.
            const std::string path = c.warnedAbout[i] == "settings" ? s.configFile : *s.passwordFile;
            EXPECT_TRUE(contains(warning, c.warnedAbout[i] + " file")) << warning;
            EXPECT_TRUE(contains(warning, path)) << warning;
            EXPECT_TRUE(contains(warning, "chmod 600")) << warning;
            EXPECT_FALSE(contains(warning, kSecret));
        }
    }

    // Without the device the test ends here as passed, with all rows above already checked.
    if (!std::filesystem::exists("/dev/null"))
        return;
    // /dev/null is usually readable and writable by everyone, so the warning would appear if its
    // bits were judged like those of a regular file. It reads as empty, which leaves no password
    // and so no warning about a missing user name either.
    SettingsSources s = sources();
    s.configFile = "/dev/null";
    s.passwordFile = "/dev/null";
    const config::SettingsResult device = loadSettings(s);
    ASSERT_TRUE(device.settings.has_value()) << errorOf(device);
    EXPECT_TRUE(device.warnings.empty()) << joined(device.warnings);
}

TEST_F(SettingsTest, DefaultConfigPathIsPerUserAndNamedAfterTheProgram)
{
    // Only the end of the path is compared, so the test does not depend on where the folder of the
    // current user lies. The program's name must appear twice, as folder and as file name.
    const std::string path = config::defaultConfigPath();
    EXPECT_TRUE(path.ends_with("/pump-simulator/pump-simulator.ini")) << path;
    EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << path;
}

// One way to spoil otherwise acceptable sources, and the texts that must all occur in the error,
// in whatever order.
struct BadCase
{
    const char* name;
    // Runs inside expectEachRefused, not when the table is built. What it captures by reference
    // must therefore live until that call returns, and the files it writes appear just before the
    // load.
    std::function<void(SettingsSources&)> arrange;
    std::vector<std::string> messageMentions;
};

class SettingsErrorTest : public SettingsTest
{
protected:
    // Every source carries the password, so that a message that quotes the
    // wrong thing would show it.
    SettingsSources withSecretEverywhere()
    {
        SettingsSources s = sources();
        // This sets the whole map. A case that needs another variable should add it by subscript,
        // as portFromEnv does; assigning a new map would drop the secret and make the search for a
        // leak weaker.
        s.environment = {{"PUMP_SIMULATOR_BROKER_PASSWORD", kSecret}};
        return s;
    }

    // Each case stops the load with a message that names what it should and
    // shows neither the password nor any of `secretLines`.
    void expectEachRefused(const std::vector<BadCase>& cases, const std::vector<std::string>& secretLines = {})
    {
        // Each case gets fresh sources with the secret in them, then its own change, then the
        // load.
        for (const BadCase& c : cases) {
            SCOPED_TRACE(c.name);
            SettingsSources s = withSecretEverywhere();
            c.arrange(s);
            const config::SettingsResult result = loadSettings(s);
            EXPECT_FALSE(result.settings.has_value());
            const std::string error = errorOf(result);
            // An empty text would pass all the searches for secrets below, so it must be ruled out
            // first. A failure here returns from the helper and leaves the remaining cases unrun.
            ASSERT_FALSE(error.empty());
            for (const std::string& part : c.messageMentions)
                EXPECT_TRUE(contains(error, part)) << error << " lacks " << part;
            EXPECT_FALSE(contains(error, kSecret)) << error;
            // The secret lines are checked one by one, so that a message quoting only part of a
            // key file is caught as well.
            for (const std::string& line : secretLines)
                EXPECT_FALSE(contains(error, line)) << error;
        }
    }
};

TEST_F(SettingsErrorTest, BadValuesStopWithAMessageNamingSettingAndSource)
{
    // The rows below capture these paths by reference. That works because expectEachRefused runs
    // them before this test returns.
    const std::string dirPath = dir.path();
    const std::string missing = dir.filePath("missing.ini");
    // Returns a function that holds its own copy of the value. The reference parameter is gone by
    // the time the case runs, so capturing it by reference would dangle.
    auto portFromEnv = [](const std::string& value) {
        return [value](SettingsSources& s) { s.environment["PUMP_SIMULATOR_BROKER_PORT"] = value; };
    };
    auto portFromOption = [](const std::string& value) { return [value](SettingsSources& s) { s.port = value; }; };
    // The bad port and the secret stand in the same file, so the message has to quote "abc"
    // without quoting the line after it.
    const std::string portFile = write("port.ini", "[broker]\nport=abc\npassword=" + kSecret + "\n");

    std::vector<BadCase> cases{
        {"port abc from the environment", portFromEnv("abc"), {"port", "\"abc\"", "PUMP_SIMULATOR_BROKER_PORT"}},
        {"port 0", portFromEnv("0"), {"port", "\"0\"", "PUMP_SIMULATOR_BROKER_PORT", "1 to 65535"}},
        {"port 65536", portFromOption("65536"), {"port", "\"65536\"", "--broker-port", "1 to 65535"}},
        {"port -1", portFromOption("-1"), {"port", "\"-1\"", "--broker-port"}},
        {"port ' 80x'", portFromOption(" 80x"), {"port", "\" 80x\"", "--broker-port"}},
        {"port 1.5", portFromOption("1.5"), {"port", "\"1.5\"", "--broker-port"}},
        {"port 0x50", portFromOption("0x50"), {"port", "\"0x50\"", "--broker-port"}},
        {"port far beyond 64 bits", portFromOption("123456789012345678901234"), {"port", "--broker-port"}},
        {"empty port option", portFromOption(""), {"port", "\"\"", "--broker-port"}},
        {"port from the settings file",
         [&](SettingsSources& s) { s.configFile = portFile; },
         {"port", "\"abc\"", portFile, "[broker]"}},
        {"a bad option port wins even over a good file port",
         [&](SettingsSources& s) {
             // The file has a valid port, and still the load must fail: a bad value in the highest
             // source is refused, not skipped in favour of the next one down.
             s.configFile = write("good.ini", "[broker]\nport=1883\n");
             s.port = "x";
         },
         {"\"x\"", "--broker-port"}},
        {"--config file missing", [&](SettingsSources& s) { s.configFile = missing; }, {missing, "--config"}},
        {"--config names a directory", [&](SettingsSources& s) { s.configFile = dirPath; }, {dirPath, "--config"}},
        {"default file that exists but cannot be read",
         [&](SettingsSources& s) { s.defaultConfigFile = dirPath; },
         {dirPath, "settings file"}},
        {"password file missing",
         [&](SettingsSources& s) { s.passwordFile = missing; },
         {missing, "password file", "--broker-password-file"}},
        {"password file is a directory",
         [&](SettingsSources& s) { s.passwordFile = dirPath; },
         {dirPath, "--broker-password-file"}},
        {"password file one byte over 64 KiB",
         [&](SettingsSources& s) { s.passwordFile = write("big", std::string(65537, 'x')); },
         {dir.filePath("big"), "--broker-password-file", "64 KiB"}},
        {"NUL byte in the password file",
         [&](SettingsSources& s) { s.passwordFile = write("nul", kSecret + std::string(1, '\0') + "tail\n"); },
         {dir.filePath("nul"), "--broker-password-file", "NUL"}},
        {"line in [broker] that is not key=value",
         [&](SettingsSources& s) { s.configFile = write("line.ini", "[broker]\nhost=h\n" + kSecret + "\n"); },
         {dir.filePath("line.ini"), "--config", "line 3"}},
        {"broken section header",
         [&](SettingsSources& s) { s.configFile = write("header.ini", "[broker\nhost=h\n"); },
         {dir.filePath("header.ini"), "line 1"}},
        {"settings file that is not UTF-8",
         [&](SettingsSources& s) { s.configFile = write("latin1.ini", "[broker]\nuser=J\xf6rg\n"); },
         {dir.filePath("latin1.ini"), "UTF-8"}},
        {"settings file over 1 MiB",
         [&](SettingsSources& s) { s.configFile = write("huge.ini", "[broker]\n" + std::string(1024 * 1024, ';')); },
         {dir.filePath("huge.ini"), "1024 KiB"}},
    };
    // Devices that never end must not fill the memory.
    if (std::filesystem::exists("/dev/zero")) {
        // Reading has to stop at the limit by itself, since the device never reports an end. The
        // message names the same 64 KiB as for a regular file that is too large.
        cases.push_back({"password file /dev/zero",
                         [](SettingsSources& s) { s.passwordFile = "/dev/zero"; },
                         {"/dev/zero", "--broker-password-file", "64 KiB"}});
        // Here only the path and the option are required in the message, not the limit.
        cases.push_back({"settings file /dev/zero",
                         [](SettingsSources& s) { s.configFile = "/dev/zero"; },
                         {"/dev/zero", "--config"}});
    }

    expectEachRefused(cases);
}

// MQTT sends a password only together with a user name; one without is left
// out, and the warning says where it came from. A user name of blanks is no
// user name: it would go out empty, with the password.
TEST_F(SettingsTest, APasswordWithoutAUserNameIsNamedInAWarning)
{
    // All files of this test are private, so that no warning about shared files mixes in. The
    // checks below count on exactly one warning or none.
    const Perms owner = Perms::owner_read | Perms::owner_write;
    const std::string passwordFile = write("alone.pw", kSecret + "\n");
    setPermissions(passwordFile, owner);
    const std::string withUser = write("user.ini", "[broker]\nuser=pump\n");
    setPermissions(withUser, owner);
    const std::string withPassword = write("pw.ini", "[broker]\npassword=" + kSecret + "\n");
    setPermissions(withPassword, owner);
    // The quotes matter: unquoted blanks would be trimmed away and leave no value, while these
    // stay and form a user name of nothing but blanks.
    const std::string blankUser = write("blank.ini", "[broker]\nuser=\"  \"\n");
    setPermissions(blankUser, owner);
    const struct
    {
        const char* name;
        // Runs on fresh sources without a secret in them, so a row may assign the whole
        // environment.
        std::function<void(SettingsSources&)> set;
        std::string origin; // of the password in the warning; empty: no warning
    } cases[] = {
        {"password file", [&](SettingsSources& s) { s.passwordFile = passwordFile; }, "option --broker-password-file"},
        {"environment",
         [](SettingsSources& s) {
             s.environment = {{"PUMP_SIMULATOR_BROKER_PASSWORD", kSecret}};
         },
         "environment variable PUMP_SIMULATOR_BROKER_PASSWORD"},
        {"settings file", [&](SettingsSources& s) { s.configFile = withPassword; }, withPassword},
        {"with a user name from a file",
         [&](SettingsSources& s) {
             s.configFile = withUser;
             s.passwordFile = passwordFile;
         },
         {}},
        {"with a user name from the option",
         [&](SettingsSources& s) {
             s.user = "pump";
             s.passwordFile = passwordFile;
         },
         {}},
        {"no password at all", [](SettingsSources&) {}, {}},
        {"a user name of blanks from the option",
         [&](SettingsSources& s) {
             s.user = "  ";
             s.passwordFile = passwordFile;
         },
         "option --broker-password-file"},
        {"a user name of Unicode blanks from the environment",
         [&](SettingsSources& s) {
             // A tab and the ideographic space U+3000, so that blanks outside ASCII are covered
             // too.
             s.environment = {{"PUMP_SIMULATOR_BROKER_USER", "\t\u3000"}};
             s.passwordFile = passwordFile;
         },
         "option --broker-password-file"},
        {"a user name of blanks from the file, in quotes",
         [&](SettingsSources& s) {
             s.configFile = blankUser;
             s.environment = {{"PUMP_SIMULATOR_BROKER_PASSWORD", kSecret}};
         },
         "environment variable PUMP_SIMULATOR_BROKER_PASSWORD"},
        // A blank user name on top does not hide a real one below it: the
        // highest source wins, blanks or not.
        {"blanks in the option over a user name in the file",
         [&](SettingsSources& s) {
             // The file alone would give the user name "pump". With " " from the option on top,
             // the result is an empty user name and a password that is not sent.
             s.configFile = withUser;
             s.user = " ";
             s.passwordFile = passwordFile;
         },
         "option --broker-password-file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSources s = sources();
        c.set(s);
        const config::SettingsResult result = loadSettings(s);
        ASSERT_TRUE(result.settings.has_value()) << errorOf(result);
        // Rows without an origin demand that there are no warnings of any kind, not just none
        // about the user name.
        if (c.origin.empty()) {
            EXPECT_TRUE(result.warnings.empty()) << joined(result.warnings);
            continue;
        }
        // A user name of blanks ends as an empty one in the settings, the same as when none was
        // given.
        EXPECT_EQ(result.settings->_brokerUser, "");
        ASSERT_EQ(result.warnings.size(), 1u) << joined(result.warnings);
        const std::string& warning = result.warnings[0];
        // The origin is that of the password, not of the user name: in the row with blanks in the
        // environment it is still the password file option.
        EXPECT_TRUE(contains(warning, c.origin)) << warning;
        EXPECT_TRUE(contains(warning, "not sent")) << warning;
        EXPECT_TRUE(contains(warning, "--broker-user")) << warning;
        EXPECT_FALSE(contains(warning, kSecret));
    }
}

// The password may come from anywhere and the load may go either way; it
// must not reach a message or a warning, nor anything written to the
// standard streams.
TEST_F(SettingsErrorTest, PasswordNeverShowsInMessagesOrWarnings)
{
    // The bad port makes this load fail on a file that also holds the secret, the case in which
    // quoting too much of the file would show it.
    const std::string secretFile = write("secret.ini", "[broker]\npassword=" + kSecret + "\nport=x\n");
    const std::string passwordFile = write("pw", kSecret + "\n");
    // Readable by others on purpose, so that the load that succeeds below also has a warning about
    // this file to search.
    setPermissions(passwordFile, Perms::owner_read | Perms::owner_write | Perms::others_read);
    // Results are collected while the streams are captured and judged afterwards. GoogleTest
    // prints failures to standard output, so a failing check in between would end up in the
    // captured text instead of on the screen.
    std::vector<config::SettingsResult> results;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        SettingsSources s = withSecretEverywhere();
        s.configFile = secretFile;
        results.push_back(loadSettings(s)); // bad port from the file
    }
    {
        SettingsSources s = withSecretEverywhere();
        s.passwordFile = passwordFile;
        // Above the highest port, 65535, so this load fails on an option while the password comes
        // from a file.
        s.port = "99999";
        results.push_back(loadSettings(s));
    }
    {
        SettingsSources s = withSecretEverywhere();
        s.passwordFile = passwordFile;
        results.push_back(loadSettings(s)); // succeeds, with warnings
    }
    // Ends both captures, so nothing after this line is part of the text searched.
    const std::string written = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();

    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(errorOf(results[0]).empty());
    EXPECT_FALSE(errorOf(results[1]).empty());
    ASSERT_TRUE(results[2].settings.has_value());
    // Shows that the secret really was loaded; otherwise its absence from the messages would prove
    // little.
    EXPECT_EQ(results[2].settings->_brokerPassword, kSecret);
    EXPECT_EQ(results[2].warnings.size(), 2u) << joined(results[2].warnings); // shared file, no user
    for (const config::SettingsResult& r : results) {
        EXPECT_FALSE(contains(errorOf(r), kSecret)) << errorOf(r);
        EXPECT_FALSE(contains(joined(r.warnings), kSecret)) << joined(r.warnings);
    }
    EXPECT_FALSE(contains(written, kSecret)) << written;
}

// --- TLS and the MQTT version

namespace tls_settings {

using pump::mqtt::ProtocolVersion;
using pump::test::certs;

// The defaults describe a load in which nothing about TLS, port or version is given. A row names
// only what differs, from the left: `{}` is plain TCP to 1883 with MQTT 3.1, and `{true, 8883}`
// changes the first two fields.
struct TlsExpected
{
    bool tls = false;
    int port = 1883;
    ProtocolVersion version = ProtocolVersion::V31;
    std::string caFile{};
    std::string certFile{};
    std::string keyFile{};
};

class TlsSettingsTest : public SettingsErrorTest
{
protected:
    // Copies of the test certificates beside the settings file, for
    // relative names in it.
    TlsSettingsTest()
    {
        // The members of the base classes are built before this body runs, so the folder is ready.
        // A copy that fails throws, which fails the test before it starts.
        for (const auto& [from, to] : {std::pair{certs().ca(), "ca.pem"}, std::pair{certs().clientCert(), "client.pem"},
                                       std::pair{certs().clientKey(), "client.key"}})
            std::filesystem::copy_file(from, dir.filePath(to));
    }

    // Compares what concerns TLS, port and version; host, user, password and warnings are left to
    // the caller.
    static void expectTls(const config::SettingsResult& result, const TlsExpected& expected)
    {
        ASSERT_TRUE(result.settings.has_value()) << errorOf(result);
        EXPECT_EQ(result.settings->_brokerTls, expected.tls);
        EXPECT_EQ(result.settings->_brokerPort, expected.port);
        EXPECT_EQ(result.settings->_mqttVersion, expected.version);
        EXPECT_EQ(result.settings->_brokerCaFile, expected.caFile);
        EXPECT_EQ(result.settings->_brokerCertFile, expected.certFile);
        EXPECT_EQ(result.settings->_brokerKeyFile, expected.keyFile);
    }
};

TEST_F(TlsSettingsTest, EachComesFromItsHighestSourceAndTlsMovesTheDefaultPortTo8883)
{
    // The original certificate, in contrast to the copy beside the settings file below. The two
    // paths differ, so the result tells which source was used.
    const std::string ca = certs().ca();
    const std::string nextToFile = dir.filePath("ca.pem");
    struct Case
    {
        const char* name;
        std::string file; // the [broker] section's body
        Variables environment;
        std::function<void(SettingsSources&)> options;
        TlsExpected expected;
    };
    // For rows without options, so that the loop can call the function without a check for an
    // empty one.
    const auto none = [](SettingsSources&) {};
    // Port 8883 applies only when TLS is on and no source gives a port; "port=1884" with "tls=yes"
    // stays 1884. Relative names start from the folder of the settings file. "./sub/../ca.pem"
    // must come out as the plain path beside the file, although the test creates no folder "sub",
    // so the path is tidied as text. The nonexistent CA file from the environment does no harm,
    // because the option above it wins.
    const std::vector<Case> cases{
        {"nothing: MQTT 3.1 over plain TCP to 1883", {}, {}, none, {}},
        {"TLS from the file, no port", "tls=true", {}, none, {true, 8883}},
        {"a port given stays, TLS or not", "tls=yes\nport=1884", {}, none, {true, 1884}},
        {"a port from a lower source stays too",
         "port=1885",
         {{"PUMP_SIMULATOR_BROKER_TLS", "on"}},
         none,
         {true, 1885}},
        {"the switch turns TLS on", {}, {}, [](SettingsSources& s) { s.tls = "true"; }, {true, 8883}},
        {"--broker-tls=false over the environment",
         "tls=1",
         {{"PUMP_SIMULATOR_BROKER_TLS", "true"}},
         [](SettingsSources& s) { s.tls = "false"; },
         {false, 1883}},
        {"version from the file", "mqtt_version=3.1.1", {}, none, {false, 1883, ProtocolVersion::V311}},
        {"version: environment over file",
         "mqtt_version=3.1.1",
         {{"PUMP_SIMULATOR_MQTT_VERSION", "5"}},
         none,
         {false, 1883, ProtocolVersion::V5}},
        {"version: option over environment",
         {},
         {{"PUMP_SIMULATOR_MQTT_VERSION", "5"}},
         [](SettingsSources& s) { s.mqttVersion = " 3.1 "; },
         {}},
        {"files in the file count from the file's folder",
         "tls=true\nca_file=ca.pem\ncert_file=client.pem\nkey_file=\"client.key\"",
         {},
         none,
         {true, 8883, ProtocolVersion::V31, nextToFile, dir.filePath("client.pem"), dir.filePath("client.key")}},
        {"CA file: environment over file, option over both",
         "tls=true\nca_file=ca.pem",
         {{"PUMP_SIMULATOR_BROKER_CA_FILE", "/nonexistent/ca.pem"}},
         [&](SettingsSources& s) { s.caFile = ca; },
         {true, 8883, ProtocolVersion::V31, ca}},
        {"client certificate and key from the environment, the file's CA",
         "tls=true\nca_file=./sub/../ca.pem",
         {{"PUMP_SIMULATOR_BROKER_CERT_FILE", certs().clientCert()},
          {"PUMP_SIMULATOR_BROKER_KEY_FILE", certs().clientKey()}},
         none,
         {true, 8883, ProtocolVersion::V31, nextToFile, certs().clientCert(), certs().clientKey()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSources s = sources();
        s.configFile = write("tls.ini", "[broker]\n" + c.file + "\n");
        s.environment = c.environment;
        // Runs after the file and the environment are in place, as the last step before the load.
        c.options(s);
        expectTls(loadSettings(s), c.expected);
    }
}

TEST_F(TlsSettingsTest, TlsTakesTheUsualWordsForYesAndNo)
{
    // Upper and lower case are equal, and blanks around the word are dropped, as with " yes ".
    const std::vector<std::pair<std::string, bool>> cases{
        {"true", true},   {"TRUE", true}, {" yes ", true}, {"On", true}, {"1", true},
        {"false", false}, {"No", false},  {"OFF", false},  {"0", false},
    };
    for (const auto& [word, on] : cases) {
        SCOPED_TRACE(word);
        SettingsSources s = sources();
        s.environment = {{"PUMP_SIMULATOR_BROKER_TLS", word}};
        const config::SettingsResult result = loadSettings(s);
        ASSERT_TRUE(result.settings.has_value()) << errorOf(result);
        EXPECT_EQ(result.settings->_brokerTls, on);
    }
}

TEST_F(TlsSettingsTest, MistakesStopWithTheSettingAndItsSource)
{
    const std::string missing = dir.filePath("missing.pem");
    const std::string notPem = write("notes.txt", "this is not a certificate\n");
    // What `--broker-ca-file <(cat ca.pem)` hands over: a pipe that holds
    // the whole file.
    int pipeEnds[2];
    // The pipe is filled and its write end closed before the load, so a reader would find the full
    // certificate followed by an end of file. Only the kind of file is left as a reason to refuse
    // it.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const std::string pem = pump::test::readFile(certs().ca());
    // Nobody reads yet, so the certificate has to fit into the pipe's buffer; a larger one would
    // make this call block. A short write fails the test.
    ASSERT_EQ(::write(pipeEnds[1], pem.data(), pem.size()), ssize_t(pem.size()));
    ::close(pipeEnds[1]);
    // Gives the open read end a path, so that it can be passed like any other file name.
    const std::string caPipe = "/proc/self/fd/" + std::to_string(pipeEnds[0]);
    // Closes the read end on each way out from here, a failed ASSERT included. It must stay open
    // while the cases run, because the path above refers to this descriptor.
    struct CloseAtEnd
    {
        int fd;
        ~CloseAtEnd() { ::close(fd); }
    } closePipe{pipeEnds[0]};
    const std::string fifo = dir.filePath("key.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto tlsOn = [](SettingsSources& s) { s.tls = "true"; };
    // Certificate files are read only with TLS on, so their mistakes would go unnoticed without
    // the switch. The returned function copies `more`, which as a parameter does not outlive this
    // call.
    const auto withTls = [&](std::function<void(SettingsSources&)> more) {
        return [=](SettingsSources& s) {
            tlsOn(s);
            more(s);
        };
    };
    // Holds copies of both paths, so that a row can pass temporaries.
    const auto client = [](const std::string& cert, const std::string& key) {
        return [=](SettingsSources& s) {
            s.certFile = cert;
            s.keyFile = key;
        };
    };
    // Each row spoils one thing and expects the message to name the setting, the value or path,
    // and where it came from. Half of a pair is refused with the option for the other half. For
    // the key of another certificate, both files are sound by themselves and only comparing the
    // two shows the mistake.
    const std::vector<BadCase> cases{
        {"TLS word from the environment",
         [](SettingsSources& s) { s.environment["PUMP_SIMULATOR_BROKER_TLS"] = "maybe"; },
         {"TLS", "\"maybe\"", "PUMP_SIMULATOR_BROKER_TLS", "true or false"}},
        {"empty value of --broker-tls=", [](SettingsSources& s) { s.tls = ""; }, {"TLS", "\"\"", "--broker-tls"}},
        {"TLS word from the file",
         [&](SettingsSources& s) { s.configFile = write("t.ini", "[broker]\ntls=sometimes\n"); },
         {"\"sometimes\"", "t.ini", "key tls"}},
        {"MQTT version 4 from the option",
         [](SettingsSources& s) { s.mqttVersion = "4"; },
         {"MQTT version", "\"4\"", "--mqtt-version", "3.1, 3.1.1 and 5"}},
        {"MQTT version 3 from the environment",
         [](SettingsSources& s) { s.environment["PUMP_SIMULATOR_MQTT_VERSION"] = "3"; },
         {"\"3\"", "PUMP_SIMULATOR_MQTT_VERSION"}},
        {"MQTT version v5 from the file",
         [&](SettingsSources& s) { s.configFile = write("v.ini", "[broker]\nmqtt_version=v5\n"); },
         {"\"v5\"", "key mqtt_version"}},
        {"CA file missing",
         withTls([&](SettingsSources& s) { s.caFile = missing; }),
         {"CA file", missing, "--broker-ca-file"}},
        {"CA file is a folder",
         withTls([&](SettingsSources& s) { s.environment["PUMP_SIMULATOR_BROKER_CA_FILE"] = dir.path(); }),
         {"CA file", "folder", "PUMP_SIMULATOR_BROKER_CA_FILE"}},
        {"relative CA file in the file, missing from the file's folder",
         [&](SettingsSources& s) { s.configFile = write("c.ini", "[broker]\ntls=on\nca_file=nope.pem\n"); },
         {dir.filePath("nope.pem"), "key ca_file"}},
        {"CA file that holds no certificate",
         withTls([&](SettingsSources& s) { s.caFile = notPem; }),
         {"CA file", notPem, "--broker-ca-file", "holds no"}},
        {"empty CA file option",
         withTls([](SettingsSources& s) { s.caFile = ""; }),
         {"CA file", "--broker-ca-file", "empty"}},
        // Read again whenever they change: a pipe would be empty the second
        // time, and a FIFO without a writer would hold the start.
        {"CA file from a pipe",
         withTls([&](SettingsSources& s) { s.caFile = caPipe; }),
         {"CA file", caPipe, "--broker-ca-file", "not a regular file"}},
        {"client key file as a FIFO that nobody writes",
         withTls(client(certs().clientCert(), fifo)),
         {"client key file", fifo, "not a regular file"}},
        {"certificate without its key",
         withTls([](SettingsSources& s) { s.certFile = certs().clientCert(); }),
         {"client certificate file", certs().clientCert(), "has no key", "--broker-key-file"}},
        {"key without its certificate",
         withTls([](SettingsSources& s) { s.environment["PUMP_SIMULATOR_BROKER_KEY_FILE"] = certs().clientKey(); }),
         {"client key file", "PUMP_SIMULATOR_BROKER_KEY_FILE", "has no certificate", "--broker-cert-file"}},
        {"key of another certificate",
         withTls(client(certs().clientCert(), certs().otherClientKey())),
         {"client key file", certs().otherClientKey(), "not the key of the client certificate"}},
        {"encrypted key",
         withTls(client(certs().clientCert(), certs().encryptedClientKey())),
         {"client key file", certs().encryptedClientKey(), "encrypted"}},
        {"a key given as the certificate",
         withTls(client(certs().clientKey(), certs().clientKey())),
         {"client certificate file", "--broker-cert-file"}},
    };
    // Gathers the lines of all three private keys, so that an error quoting key material is
    // noticed as well as one quoting the password.
    std::vector<std::string> keyLines;
    for (const std::string& key : {certs().clientKey(), certs().otherClientKey(), certs().encryptedClientKey()}) {
        const std::string content = pump::test::readFile(key);
        for (std::size_t start = 0; start < content.size();) {
            // Without a further line break find returns npos, and the minimum turns that into the
            // end of the text. For "ab\ncd" the first round takes 0 to 2 and moves start to 3; the
            // second takes 3 to 5 and moves start to 6, which ends the loop.
            const std::size_t end = std::min(content.find('\n', start), content.size());
            const std::string line = content.substr(start, end - start);
            // Lines that start with dashes are the PEM header and footer and no secret. Very short
            // lines are left out because they could turn up in a message by chance.
            if (line.size() > 8 && !line.starts_with("-----"))
                keyLines.push_back(line);
            start = end + 1;
        }
    }
    // With no lines collected, the search for key material would pass without checking anything.
    ASSERT_FALSE(keyLines.empty());
    expectEachRefused(cases, keyLines);
}

TEST_F(TlsSettingsTest, WarnsAboutASharedKeyAndAboutFilesThatTlsOffLeavesUnused)
{
    const std::string key = dir.filePath("client.key");
    // Changes the copy in the test's own folder, not the certificate set that other tests use.
    // Mode 0640 lets the group read the key.
    setPermissions(key, Perms::owner_read | Perms::owner_write | Perms::group_read);
    SettingsSources s = sources();
    s.tls = "true";
    s.certFile = dir.filePath("client.pem");
    s.keyFile = key;
    config::SettingsResult result = loadSettings(s);
    ASSERT_TRUE(result.settings.has_value()) << errorOf(result);
    // The key is the only file to be warned about here; the CA file is not given and the
    // certificate is not a secret.
    ASSERT_EQ(result.warnings.size(), 1u) << joined(result.warnings);
    EXPECT_TRUE(contains(result.warnings[0], "key file \"" + key + "\"")) << result.warnings[0];
    EXPECT_TRUE(contains(result.warnings[0], "chmod 600"));

    // With TLS off the files are not read, and not used: a forgotten switch
    // should not go unnoticed.
    s = sources();
    // TLS is not mentioned, so it is off. The name is relative, and the warning below must still
    // show the full path beside the settings file.
    s.configFile = write("off.ini", "[broker]\nca_file=ca.pem\n");
    result = loadSettings(s);
    ASSERT_TRUE(result.settings.has_value()) << errorOf(result);
    EXPECT_FALSE(result.settings->_brokerTls);
    // The unused file does not reach the settings, so later code cannot take it for one in use.
    EXPECT_TRUE(result.settings->_brokerCaFile.empty());
    std::vector<std::string> unused;
    // Only the warnings about unused files are counted; others may be present without failing the
    // test.
    for (const std::string& warning : result.warnings)
        if (contains(warning, "not used: TLS is off"))
            unused.push_back(warning);
    ASSERT_EQ(unused.size(), 1u) << joined(result.warnings);
    EXPECT_TRUE(contains(unused[0], "CA file \"" + dir.filePath("ca.pem") + "\"")) << unused[0];
    EXPECT_TRUE(contains(unused[0], "key ca_file"));
}

} // namespace tls_settings

} // namespace

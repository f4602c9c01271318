/*
 * Feeds prepared sources to `pump::loadBrokerSettings` and checks what comes back: the settings,
 * the error text or the warnings. A fixture hands out a `SettingsSources` that points into a
 * temporary directory, a test adds files, environment variables and options to it, and shared
 * helpers compare the result with the expected one. Many tests are tables whose rows share one
 * directory, so a file left by one row is still there for the next unless it is overwritten or
 * removed. Files have to be in place, with their permissions, before the load, since the loader
 * gets paths and reads the files itself. The fixtures build on each other: the error fixture adds
 * the password and a check for refusals, the TLS fixture adds certificate files.
 */
#include "app/Settings.h"
#include "support/qt/Certificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

namespace {

using pump::SettingsSources;

// Distinctive enough that no path, option name or message wording contains it by chance, so
// finding it in a message means that the password was shown.
const QString kSecret = QStringLiteral("Sup3rS3cretPassw0rd1x");

// GoogleTest builds a new fixture for each test, so tests do not see each other's files; only the
// rows of a table inside one test do.
class SettingsTest : public ::testing::Test
{
protected:
    // Creates or empties `name` in the temporary directory and returns its full path. Truncating
    // an existing file keeps its permission bits, which matters to rows that reuse a name. A
    // failed open marks the test as failed but still returns the path.
    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The data may sit in QFile's buffer until `file` is destroyed on return, which flushes
        // and closes it. By the time a caller has the path, the content can be read.
        file.write(content);
        return path;
    }

    // No default file unless a test writes one: a developer's own settings
    // must not leak into the results.
    SettingsSources sources() const
    {
        SettingsSources s;
        // Only the path is set here; the file need not exist, and a load with it absent succeeds
        // with the built-in defaults. Options stay unset and the environment stays empty until a
        // test fills them.
        s.defaultConfigFile = dir.filePath(QStringLiteral("default.ini"));
        return s;
    }

    static QProcessEnvironment env(const std::map<QString, QString>& vars)
    {
        // Starts from an empty environment and not from the one of the running process, so a
        // variable set in the developer's shell cannot change a result.
        QProcessEnvironment e;
        for (const auto& [name, value] : vars)
            e.insert(name, value);
        return e;
    }

    // Created with the fixture and deleted with all its content when the test ends.
    QTemporaryDir dir;
};

// The error as the program shows it, or nothing when the settings loaded.
QString errorOf(const pump::SettingsResult& result)
{
    // `error()` may only be read when no settings are held, so the test for a value has to come
    // first.
    return result.settings ? QString() : QString::fromStdString(result.settings.error());
}

// Rows fill this by position: host, port, user, password. Reordering the fields would silently
// swap the strings in every table that uses it.
struct Expected
{
    QString host;
    qint64 port;
    QString user;
    QString password;
};

// Compares the four broker values and does not look at warnings, so a load that also warns can
// still pass.
void expectSettings(const pump::SettingsResult& result, const Expected& expected)
{
    // A failed ASSERT leaves this helper but not the calling test. It protects the dereferences
    // below, and a loop in the caller goes on with its next row.
    ASSERT_TRUE(result.settings.has_value()) << errorOf(result).toStdString();
    EXPECT_TRUE(errorOf(result).isEmpty());
    EXPECT_EQ(result.settings->_brokerHost, expected.host);
    EXPECT_EQ(result.settings->_brokerPort, expected.port);
    EXPECT_EQ(result.settings->_brokerUser, expected.user);
    EXPECT_EQ(result.settings->_brokerPassword, expected.password);
}

// The file and the environment give a different value for each setting, so the result tells which
// source won: port 1884 can only be the file's and 1885 only the environment's. Rows that add
// options use 1886 in the same way.
const QByteArray kFullFile = "[broker]\nhost=file.example\nport=1884\nuser=fileUser\npassword=filePass\n";
const std::map<QString, QString> kFullEnv{
    {QStringLiteral("PUMP_SIMULATOR_BROKER_HOST"), QStringLiteral("env.example")},
    {QStringLiteral("PUMP_SIMULATOR_BROKER_PORT"), QStringLiteral("1885")},
    {QStringLiteral("PUMP_SIMULATOR_BROKER_USER"), QStringLiteral("envUser")},
    {QStringLiteral("PUMP_SIMULATOR_BROKER_PASSWORD"), QStringLiteral("envPass")},
};

// One row of the precedence table. An empty optional means that the source is not given at all,
// which is not the same as giving an empty string.
struct PrecedenceCase
{
    const char* name;
    std::optional<QByteArray> configFile;  // given with --config
    std::optional<QByteArray> defaultFile; // at the per-user default path
    std::map<QString, QString> environment;
    std::optional<QString> host, port, user;
    std::optional<QByteArray> passwordFile;
    Expected expected;
};

TEST_F(SettingsTest, LaterSourcesOverrideEarlierOnesSettingBySetting)
{
    // Sources rank option, environment, settings file, default, and each setting is decided by
    // itself. In the row "each setting from its own highest source" the host comes from the file,
    // port 1887 from the environment, `optUser` from the option, and the password from nowhere, so
    // it is empty. The password file holds "optPass\n" and yields "optPass", because its line
    // break is dropped.
    const std::vector<PrecedenceCase> cases{
        {"nothing given: port 1883, anonymous, no host", {}, {}, {}, {}, {}, {}, {}, {"", 1883, "", ""}},
        {"settings file only", kFullFile, {}, {}, {}, {}, {}, {}, {"file.example", 1884, "fileUser", "filePass"}},
        {"environment over file", kFullFile, {}, kFullEnv, {}, {}, {}, {}, {"env.example", 1885, "envUser", "envPass"}},
        {"options over environment",
         kFullFile,
         {},
         kFullEnv,
         QStringLiteral("opt.example"),
         QStringLiteral("1886"),
         QStringLiteral("optUser"),
         QByteArray("optPass\n"),
         {"opt.example", 1886, "optUser", "optPass"}},
        {"each setting from its own highest source",
         QByteArray("[broker]\nhost=file.example\nuser=fileUser\n"),
         {},
         {{QStringLiteral("PUMP_SIMULATOR_BROKER_PORT"), QStringLiteral("1887")}},
         {},
         {},
         QStringLiteral("optUser"),
         {},
         {"file.example", 1887, "optUser", ""}},
        {"empty environment variables count as unset",
         kFullFile,
         {},
         {{QStringLiteral("PUMP_SIMULATOR_BROKER_HOST"), QString()},
          {QStringLiteral("PUMP_SIMULATOR_BROKER_PORT"), QString()},
          {QStringLiteral("PUMP_SIMULATOR_BROKER_USER"), QString()},
          {QStringLiteral("PUMP_SIMULATOR_BROKER_PASSWORD"), QString()}},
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
         QByteArray("[broker]\nhost=explicit.example\n"),
         kFullFile,
         {},
         {},
         {},
         {},
         {},
         {"explicit.example", 1883, "", ""}},
        {"keys outside [broker] are ignored",
         QByteArray("[other]\nhost=x\n[broker]\nport=2000\n"),
         {},
         {},
         {},
         {},
         {},
         {},
         {"", 2000, "", ""}},
        {"a comma in an unquoted value is kept",
         QByteArray("[broker]\npassword=a,b\n"),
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
         {{QStringLiteral("PUMP_SIMULATOR_BROKER_PORT"), QStringLiteral(" 8883 ")}},
         {},
         {},
         {},
         {},
         {"", 8883, "", ""}},
        {"port range ends are valid",
         {},
         {},
         {{QStringLiteral("PUMP_SIMULATOR_BROKER_PORT"), QStringLiteral("1")}},
         {},
         QStringLiteral("65535"),
         {},
         {},
         {"", 65535, "", ""}},
    };
    for (const PrecedenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSources s = sources();
        // Without a row value `configFile` stays empty, which stands for no `--config` and lets
        // the loader turn to the default file.
        if (c.configFile)
            s.configFile = write(QStringLiteral("explicit.ini"), *c.configFile);
        // An earlier row may have written the default file in this shared directory; left there,
        // it would supply values to rows that expect none. Removing a file that does not exist
        // merely returns false, which is ignored.
        QFile::remove(*s.defaultConfigFile);
        // `write` builds the same path as `sources()` did for `defaultConfigFile`, so the loader
        // finds this file without further setup. The two names have to stay equal.
        if (c.defaultFile)
            write(QStringLiteral("default.ini"), *c.defaultFile);
        s.environment = env(c.environment);
        s.hostOption = c.host;
        s.portOption = c.port;
        s.userOption = c.user;
        // Left unset, the option does not take part, and the password can come from the
        // environment or the settings file.
        if (c.passwordFile)
            s.passwordFileOption = write(QStringLiteral("password"), *c.passwordFile);
        expectSettings(pump::loadBrokerSettings(s), c.expected);
    }
}

TEST_F(SettingsTest, PasswordFileLosesExactlyOneTrailingLineBreak)
{
    // One "\n" or one "\r\n" goes and nothing else: "pw\r\n\r\n" becomes "pw\r\n", and " pw \n"
    // keeps both blanks, unlike an unquoted value in a settings file. An empty file is an empty
    // password, not an error. At the size limit, 65535 characters plus the line break make 65536
    // bytes, exactly 64 KiB, which is still accepted; the error tests refuse 65537.
    const std::vector<std::pair<QByteArray, QString>> cases{
        {"pw", "pw"},
        {"pw\n", "pw"},
        {"pw\r\n", "pw"},
        {"pw\n\n", "pw\n"},
        {"pw\r\n\r\n", "pw\r\n"},
        {" pw \n", " pw "},
        {"", ""},
        {"\xe5\xaf\x86\xe7\xa0\x81\n", QStringLiteral("密码")},
        // The longest password MQTT carries, with its line break, and a
        // file of exactly 64 KiB.
        {QByteArray(65535, 'x') + "\n", QString(65535, u'x')},
        {QByteArray(65536, 'y'), QString(65536, u'y')},
    };
    for (const auto& [content, password] : cases) {
        // Cut to 40 bytes so that a failure in one of the 64 KiB rows does not flood the output.
        SCOPED_TRACE(content.left(40).toStdString());
        SettingsSources s = sources();
        s.passwordFileOption = write(QStringLiteral("password"), content);
        // No user name is given, yet the password is expected in the loaded settings. A missing
        // user name leads to a warning, not to an empty password field.
        expectSettings(pump::loadBrokerSettings(s), {"", 1883, "", password});
    }
}

// Passwords are made of whatever characters a generator picks; QSettings
// would take `;` as a comment, `,` as a list and `\` as an escape.
TEST_F(SettingsTest, BrokerValuesAreReadAsWritten)
{
    struct Case
    {
        QByteArray lines;                // the [broker] section's body
        std::optional<QString> password; // absent: unset
    };
    // Blanks around a value are trimmed, and then one surrounding pair of quotes is removed: `"
    // inner blanks "` in quotes keeps its blanks, while a single or unclosed quote is an ordinary
    // character. Backslashes stay, so C:\dir\n\x41 in the file comes out unchanged. An empty
    // value, quoted or not, counts as unset. Keys are case-sensitive, the last of two equal keys
    // wins, and a comment sign counts only at the start of a line, after optional blanks.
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
        {"password=\xe5\xaf\x86\xe7\xa0\x81", QStringLiteral("密码")},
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
        SCOPED_TRACE(c.lines.toStdString());
        SettingsSources s = sources();
        QByteArray content = "[broker]\n" + c.lines + "\n";
        // A byte order mark has to be the first thing in the file, but the usual layout would put
        // it on the second line. It is moved ahead of the header and `mid(3)` cuts its three bytes
        // from the key line, leaving "password=after-bom" there.
        if (c.lines.startsWith("\xef\xbb\xbf"))
            content = "\xef\xbb\xbf[broker]\n" + c.lines.mid(3) + "\n";
        s.configFile = write(QStringLiteral("values.ini"), content);
        s.userOption = QStringLiteral("u");
        const pump::SettingsResult result = pump::loadBrokerSettings(s);
        ASSERT_TRUE(result.settings.has_value()) << errorOf(result).toStdString();
        // An unset password shows up as an empty one, so `value_or` maps the absent case to an
        // empty string. Comparing as `std::string` prints readable text on a failure.
        EXPECT_EQ(result.settings->_brokerPassword.toStdString(), c.password.value_or(QString()).toStdString());
    }

    // The same rules for every key.
    SettingsSources s = sources();
    // The semicolon survives both in quotes and without them, the comma too, and the blanks around
    // 1884 are gone before it is read as a number.
    s.configFile = write(QStringLiteral("all.ini"), "[broker]\nhost=\"h;1\"\nuser=a,b;c\nport= 1884 \n");
    expectSettings(pump::loadBrokerSettings(s), {"h;1", 1884, "a,b;c", ""});
}

// Like ssh and mosquitto: a secret that other users can read is worth a
// word, once per file, naming it and the fix. Pipes and devices have no
// such bits worth reading.
TEST_F(SettingsTest, WarnsOncePerFileThatOtherUsersMayReadOrWrite)
{
    using P = QFileDevice;
    // Read and write for the owner alone, which is mode 0600 on Unix. The rows below add bits for
    // the group or others to it.
    const QFileDevice::Permissions owner = P::ReadOwner | P::WriteOwner | P::ReadUser | P::WriteUser;
    struct Case
    {
        const char* name;
        QFileDevice::Permissions settingsFile;
        QFileDevice::Permissions passwordFile;
        // The order counts: entry `i` is compared with warning `i`, so the settings file has to be
        // reported before the password file.
        QStringList warnedAbout; // "settings" and/or "password"
    };
    const std::vector<Case> cases{
        {"both private", owner, owner, {}},
        {"settings file readable by all (umask 022)", owner | P::ReadGroup | P::ReadOther, owner, {"settings"}},
        {"settings file writable by the group", owner | P::WriteGroup, owner, {"settings"}},
        {"password file readable by the group", owner, owner | P::ReadGroup, {"password"}},
        {"password file writable by others", owner, owner | P::WriteOther, {"password"}},
        {"both shared", owner | P::ReadOther, owner | P::ReadGroup, {"settings", "password"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSources s = sources();
        // With a user name: a password without one earns a warning of its own.
        s.configFile = write(QStringLiteral("perm.ini"), "[broker]\nuser=u\npassword=" + kSecret.toUtf8() + "\n");
        s.passwordFileOption = write(QStringLiteral("perm.pw"), kSecret.toUtf8());
        // Permissions are set after writing because the rows reuse both files: a new file gets its
        // mode from the umask, and a rewritten one keeps the mode of the row before. Every row
        // leaves the owner the right to write, which the next row needs.
        ASSERT_TRUE(QFile::setPermissions(s.configFile, c.settingsFile));
        ASSERT_TRUE(QFile::setPermissions(*s.passwordFileOption, c.passwordFile));
        const pump::SettingsResult result = pump::loadBrokerSettings(s);
        ASSERT_TRUE(result.settings.has_value()) << errorOf(result).toStdString();
        // Has to stop the test on a mismatch, since the loop below indexes the warnings by the
        // length of the expected list.
        ASSERT_EQ(result.warnings.size(), c.warnedAbout.size()) << result.warnings.join('\n').toStdString();
        for (qsizetype i = 0; i < c.warnedAbout.size(); ++i) {
            const QString& warning = result.warnings[i];
            // The word in the row serves twice: it selects the path that the warning must name,
            // and with " file" appended it is the wording looked for in the next check.
            const QString path = c.warnedAbout[i] == "settings" ? s.configFile : *s.passwordFileOption;
            EXPECT_TRUE(warning.contains(c.warnedAbout[i] + " file")) << warning.toStdString();
            EXPECT_TRUE(warning.contains(path)) << warning.toStdString();
            EXPECT_TRUE(warning.contains("chmod 600")) << warning.toStdString();
            EXPECT_FALSE(warning.contains(kSecret));
        }
    }

    if (!QFileInfo::exists(QStringLiteral("/dev/null")))
        return;
    SettingsSources s = sources();
    // Reading this device gives no bytes, so both sources are present but empty and the load
    // succeeds. Its mode is normally open to everybody, which would earn a warning if it were
    // treated like a regular file.
    s.configFile = QStringLiteral("/dev/null");
    s.passwordFileOption = QStringLiteral("/dev/null");
    const pump::SettingsResult device = pump::loadBrokerSettings(s);
    ASSERT_TRUE(device.settings.has_value()) << errorOf(device).toStdString();
    EXPECT_TRUE(device.warnings.isEmpty()) << device.warnings.join('\n').toStdString();
}

TEST_F(SettingsTest, DefaultConfigPathIsPerUserAndNamedAfterTheProgram)
{
    // Only the end of the path and its being absolute are checked, because the beginning depends
    // on the user who runs the tests.
    const QString path = pump::defaultConfigPath();
    EXPECT_TRUE(path.endsWith(QStringLiteral("/pump-simulator/pump-simulator.ini"))) << path.toStdString();
    EXPECT_TRUE(QDir::isAbsolutePath(path)) << path.toStdString();
}

// One way to make a load fail. `arrange` is stored and runs later, inside `expectEachRefused`, so
// whatever a lambda captures by reference has to live until that call returns.
struct BadCase
{
    const char* name;
    std::function<void(SettingsSources&)> arrange;
    // Every part has to occur somewhere in the error text; their order is not checked.
    QStringList messageMentions;
};

// Adds the check for refused loads to the basic fixture. The TLS fixture derives from it to use
// the same check with private keys.
class SettingsErrorTest : public SettingsTest
{
protected:
    // Every source carries the password, so that a message that quotes the
    // wrong thing would show it.
    SettingsSources withSecretEverywhere()
    {
        SettingsSources s = sources();
        // A case that changes a variable should insert into this environment. Assigning a new one
        // would drop the password, and the check that it is not shown would lose its point for
        // that case.
        s.environment = env({{QStringLiteral("PUMP_SIMULATOR_BROKER_PASSWORD"), kSecret}});
        return s;
    }

    // Each case stops the load with a message that names what it should and
    // shows neither the password nor any of `secretLines`.
    void expectEachRefused(const std::vector<BadCase>& cases, const QList<QByteArray>& secretLines = {})
    {
        for (const BadCase& c : cases) {
            SCOPED_TRACE(c.name);
            // Built anew for each case, so a setting changed by one `arrange` does not carry over
            // to the next; files in the directory do remain.
            SettingsSources s = withSecretEverywhere();
            c.arrange(s);
            const pump::SettingsResult result = pump::loadBrokerSettings(s);
            EXPECT_FALSE(result.settings.has_value());
            // An empty text means that the load succeeded or failed without saying why. This
            // leaves the whole function, so the remaining cases are not run.
            ASSERT_FALSE(errorOf(result).isEmpty());
            for (const QString& part : c.messageMentions)
                EXPECT_TRUE(errorOf(result).contains(part))
                    << errorOf(result).toStdString() << " lacks " << part.toStdString();
            EXPECT_FALSE(errorOf(result).contains(kSecret)) << errorOf(result).toStdString();
            for (const QByteArray& line : secretLines)
                EXPECT_FALSE(errorOf(result).toUtf8().contains(line)) << errorOf(result).toStdString();
        }
    }
};

TEST_F(SettingsErrorTest, BadValuesStopWithAMessageNamingSettingAndSource)
{
    // A directory exists but cannot be read as a file, even by root, whom permission bits would
    // not stop. That makes it a dependable example of a path that is there and still fails.
    const QString dirPath = dir.path();
    const QString missing = dir.filePath(QStringLiteral("missing.ini"));
    // Returns the action for a row. The inner lambda copies `value`, since the parameter is gone
    // by the time the action runs, and it inserts the variable so that the password stays in the
    // environment.
    auto portFromEnv = [](const QString& value) {
        return
            [value](SettingsSources& s) { s.environment.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_PORT"), value); };
    };
    auto portFromOption = [](const QString& value) { return [value](SettingsSources& s) { s.portOption = value; }; };
    // Written ahead of the table because the expected message has to name its path. The password
    // stands right below the bad port, where a message that quotes too much of the file would show
    // it.
    const QString portFile = write(QStringLiteral("port.ini"),
                                   "[broker]\nport=abc\npassword=" + kSecret.toUtf8() + "\n");

    // Messages quote the value as it was given: " 80x" keeps its leading blank, although blanks
    // around a valid port are forgiven. Ports are plain decimal numbers, so "0x50" and "1.5" are
    // refused, and 0 and 65536 lie just outside the range. For the number beyond 64 bits only the
    // setting and its source are expected in the text. An empty port option is an error, whereas
    // an empty environment variable counts as unset.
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
             // The highest source decides even when its value is bad: the file's 1883 is valid but
             // is not used as a fallback for "x".
             s.configFile = write(QStringLiteral("good.ini"), "[broker]\nport=1883\n");
             s.portOption = QStringLiteral("x");
         },
         {"\"x\"", "--broker-port"}},
        {"--config file missing", [&](SettingsSources& s) { s.configFile = missing; }, {missing, "--config"}},
        {"--config names a directory", [&](SettingsSources& s) { s.configFile = dirPath; }, {dirPath, "--config"}},
        {"default file that exists but cannot be read",
         [&](SettingsSources& s) { s.defaultConfigFile = dirPath; },
         {dirPath, "settings file"}},
        {"password file missing",
         [&](SettingsSources& s) { s.passwordFileOption = missing; },
         {missing, "password file", "--broker-password-file"}},
        {"password file is a directory",
         [&](SettingsSources& s) { s.passwordFileOption = dirPath; },
         {dirPath, "--broker-password-file"}},
        {"password file one byte over 64 KiB",
         [&](SettingsSources& s) { s.passwordFileOption = write(QStringLiteral("big"), QByteArray(65537, 'x')); },
         {dir.filePath(QStringLiteral("big")), "--broker-password-file", "64 KiB"}},
        {"NUL byte in the password file",
         [&](SettingsSources& s) {
             // The NUL is added as a QByteArray of length one because a string literal would be
             // cut at it during conversion, losing the tail. The password stands before it, so
             // quoting the content would show it.
             s.passwordFileOption = write(QStringLiteral("nul"), kSecret.toUtf8() + QByteArray(1, '\0') + "tail\n");
         },
         {dir.filePath(QStringLiteral("nul")), "--broker-password-file", "NUL"}},
        {"line in [broker] that is not key=value",
         [&](SettingsSources& s) {
             s.configFile = write(QStringLiteral("line.ini"), "[broker]\nhost=h\n" + kSecret.toUtf8() + "\n");
         },
         {dir.filePath(QStringLiteral("line.ini")), "--config", "line 3"}},
        {"broken section header",
         [&](SettingsSources& s) { s.configFile = write(QStringLiteral("header.ini"), "[broker\nhost=h\n"); },
         {dir.filePath(QStringLiteral("header.ini")), "line 1"}},
        {"settings file that is not UTF-8",
         [&](SettingsSources& s) { s.configFile = write(QStringLiteral("latin1.ini"), "[broker]\nuser=J\xf6rg\n"); },
         {dir.filePath(QStringLiteral("latin1.ini")), "UTF-8"}},
        {"settings file over 1 MiB",
         [&](SettingsSources& s) {
             // The header's 9 bytes and 1048576 semicolons make 1048585 bytes, just over the
             // limit. The filler begins with a comment sign, so only the size can be the reason
             // for the refusal.
             s.configFile = write(QStringLiteral("huge.ini"), "[broker]\n" + QByteArray(1024 * 1024, ';'));
         },
         {dir.filePath(QStringLiteral("huge.ini")), "1024 KiB"}},
    };
    // Devices that never end must not fill the memory.
    if (QFileInfo::exists(QStringLiteral("/dev/zero"))) {
        // Such a device reports a size of 0, so asking for the size first would not catch it; the
        // limit has to apply to the bytes actually read.
        cases.push_back({"password file /dev/zero",
                         [](SettingsSources& s) { s.passwordFileOption = "/dev/zero"; },
                         {"/dev/zero", "--broker-password-file", "64 KiB"}});
        // Only the path and the source are expected here, which leaves open whether the length or
        // the content of the zeros is what gets refused.
        cases.push_back({"settings file /dev/zero",
                         [](SettingsSources& s) { s.configFile = "/dev/zero"; },
                         {"/dev/zero", "--config"}});
    }

    expectEachRefused(cases);
}

// MQTT sends a password only together with a user name; one without is left
// out, and the warning says where it came from.
TEST_F(SettingsTest, APasswordWithoutAUserNameIsNamedInAWarning)
{
    const QString passwordFile = write(QStringLiteral("alone.pw"), kSecret.toUtf8() + "\n");
    // Private, like the two files below, so that no permission warning joins in: the rows expect
    // either exactly one warning or none.
    QFile::setPermissions(passwordFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString withUser = write(QStringLiteral("user.ini"), "[broker]\nuser=pump\n");
    QFile::setPermissions(withUser, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString withPassword = write(QStringLiteral("pw.ini"), "[broker]\npassword=" + kSecret.toUtf8() + "\n");
    QFile::setPermissions(withPassword, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const struct
    {
        const char* name;
        std::function<void(SettingsSources&)> set;
        QString origin; // of the password in the warning; empty: no warning
    } cases[] = {
        {"password file", [&](SettingsSources& s) { s.passwordFileOption = passwordFile; },
         QStringLiteral("option --broker-password-file")},
        {"environment",
         [](SettingsSources& s) {
             s.environment = env({{QStringLiteral("PUMP_SIMULATOR_BROKER_PASSWORD"), kSecret}});
         },
         QStringLiteral("environment variable PUMP_SIMULATOR_BROKER_PASSWORD")},
        {"settings file", [&](SettingsSources& s) { s.configFile = withPassword; }, withPassword},
        {"with a user name from a file",
         [&](SettingsSources& s) {
             // User name and password come from different sources. What counts is the merged
             // result, so a user name from the file is enough for a password from the option.
             s.configFile = withUser;
             s.passwordFileOption = passwordFile;
         },
         {}},
        {"with a user name from the option",
         [&](SettingsSources& s) {
             s.userOption = QStringLiteral("pump");
             s.passwordFileOption = passwordFile;
         },
         {}},
        {"no password at all", [](SettingsSources&) {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSources s = sources();
        c.set(s);
        const pump::SettingsResult result = pump::loadBrokerSettings(s);
        ASSERT_TRUE(result.settings.has_value()) << errorOf(result).toStdString();
        if (c.origin.isEmpty()) {
            // Not merely free of this one warning: these rows must give no warning of any kind.
            EXPECT_TRUE(result.warnings.isEmpty()) << result.warnings.join('\n').toStdString();
            continue;
        }
        ASSERT_EQ(result.warnings.size(), 1) << result.warnings.join('\n').toStdString();
        const QString& warning = result.warnings[0];
        EXPECT_TRUE(warning.contains(c.origin)) << warning.toStdString();
        // The warning has to tell both the consequence and the option that cures it, besides the
        // origin checked above.
        EXPECT_TRUE(warning.contains(QStringLiteral("not sent"))) << warning.toStdString();
        EXPECT_TRUE(warning.contains(QStringLiteral("--broker-user"))) << warning.toStdString();
        EXPECT_FALSE(warning.contains(kSecret));
    }
}

// The password may come from anywhere and the load may go either way; it
// must not reach a message, nor Qt's own warning output.
TEST_F(SettingsErrorTest, PasswordNeverShowsInMessagesOrWarnings)
{
    // Static because a Qt message handler is a plain function pointer, so the lambda below cannot
    // capture a local list. It outlives the test and is therefore cleared first, in case the test
    // is repeated in the same process.
    static QStringList captured;
    captured.clear();
    // The handler applies to the whole process, so the previous one is kept and put back after the
    // loads.
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { captured << message; });

    const QString secretFile = write(QStringLiteral("secret.ini"),
                                     "[broker]\npassword=" + kSecret.toUtf8() + "\nport=x\n");
    const QString passwordFile = write(QStringLiteral("pw"), kSecret.toUtf8() + "\n");
    // Results are collected first and judged later: a failed ASSERT between the two handler calls
    // would return early and leave the capturing handler installed.
    std::vector<pump::SettingsResult> results;
    {
        SettingsSources s = withSecretEverywhere();
        s.configFile = secretFile;
        results.push_back(pump::loadBrokerSettings(s)); // bad port from the file
    }
    {
        SettingsSources s = withSecretEverywhere();
        s.passwordFileOption = passwordFile;
        // Above 65535, so this load fails too, this time with the password coming from a file and
        // the bad port from an option.
        s.portOption = QStringLiteral("99999");
        results.push_back(pump::loadBrokerSettings(s));
    }
    {
        SettingsSources s = withSecretEverywhere();
        s.passwordFileOption = passwordFile;
        results.push_back(pump::loadBrokerSettings(s)); // succeeds
    }
    qInstallMessageHandler(previous);

    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(errorOf(results[0]).isEmpty());
    EXPECT_FALSE(errorOf(results[1]).isEmpty());
    // The third load has to succeed and really hold the password. Otherwise its absence from the
    // output would prove nothing about a successful load.
    ASSERT_TRUE(results[2].settings.has_value());
    EXPECT_EQ(results[2].settings->_brokerPassword, kSecret);
    for (const pump::SettingsResult& r : results)
        EXPECT_FALSE(errorOf(r).contains(kSecret)) << errorOf(r).toStdString();
    // Whatever Qt printed during the three loads is checked line by line; an empty list passes.
    for (const QString& line : captured)
        EXPECT_FALSE(line.contains(kSecret)) << line.toStdString();
}

// --- TLS and the MQTT version

namespace tls_settings {

using pump::mqtt::ProtocolVersion;
using pump::test::qt::certs;
using pump::test::qt::TestCertificates;

// The defaults are what a load without any source gives. A row may stop after the fields it cares
// about: `{true, 8883}` still expects MQTT 3.1 and no files.
struct TlsExpected
{
    bool tls = false;
    qint64 port = 1883;
    ProtocolVersion version = ProtocolVersion::V31;
    QString caFile{};
    QString certFile{};
    QString keyFile{};
};

class TlsSettingsTest : public SettingsErrorTest
{
protected:
    // Copies of the test certificates beside the settings file, for
    // relative names in it.
    TlsSettingsTest()
    {
        // `dir` belongs to the base fixture and so already exists here. The fixed names let a
        // settings file say `ca_file=ca.pem` and be resolved in its own folder.
        for (const auto& [from, to] : {std::pair{certs().ca(), "ca.pem"}, std::pair{certs().clientCert(), "client.pem"},
                                       std::pair{certs().clientKey(), "client.key"}})
            QFile::copy(from, dir.filePath(QString::fromLatin1(to)));
    }

    // Like `expectSettings`, it leaves warnings alone. The port is compared as well because its
    // default depends on whether TLS is on.
    static void expectTls(const pump::SettingsResult& result, const TlsExpected& expected)
    {
        ASSERT_TRUE(result.settings.has_value()) << errorOf(result).toStdString();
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
    // The original and its copy beside the settings file hold the same certificate under different
    // paths, so the expected path shows which source was used.
    const QString ca = certs().ca();
    const QString nextToFile = dir.filePath(QStringLiteral("ca.pem"));
    struct Case
    {
        const char* name;
        QByteArray file; // the [broker] section's body
        std::map<QString, QString> environment;
        std::function<void(SettingsSources&)> options;
        TlsExpected expected;
    };
    const auto none = [](SettingsSources&) {};
    // TLS moves the port only when no source gives one: with `port=1885` in the file and TLS from
    // the environment, 1885 stays. A CA path that loses does no harm, as the option replaces
    // /nonexistent/ca.pem before the file is looked at. Relative names are joined to the settings
    // file's folder and tidied: "./sub/../ca.pem" is expected as plain ca.pem in that folder,
    // though no `sub` exists.
    const std::vector<Case> cases{
        {"nothing: MQTT 3.1 over plain TCP to 1883", {}, {}, none, {}},
        {"TLS from the file, no port", "tls=true", {}, none, {true, 8883}},
        {"a port given stays, TLS or not", "tls=yes\nport=1884", {}, none, {true, 1884}},
        {"a port from a lower source stays too",
         "port=1885",
         {{"PUMP_SIMULATOR_BROKER_TLS", "on"}},
         none,
         {true, 1885}},
        {"the switch turns TLS on",
         {},
         {},
         [](SettingsSources& s) { s.tlsOption = QStringLiteral("true"); },
         {true, 8883}},
        {"--broker-tls=false over the environment",
         "tls=1",
         {{"PUMP_SIMULATOR_BROKER_TLS", "true"}},
         [](SettingsSources& s) { s.tlsOption = QStringLiteral("false"); },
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
         [](SettingsSources& s) { s.mqttVersionOption = QStringLiteral(" 3.1 "); },
         {}},
        {"files in the file count from the file's folder",
         "tls=true\nca_file=ca.pem\ncert_file=client.pem\nkey_file=\"client.key\"",
         {},
         none,
         {true, 8883, ProtocolVersion::V31, nextToFile, dir.filePath(QStringLiteral("client.pem")),
          dir.filePath(QStringLiteral("client.key"))}},
        {"CA file: environment over file, option over both",
         "tls=true\nca_file=ca.pem",
         {{"PUMP_SIMULATOR_BROKER_CA_FILE", "/nonexistent/ca.pem"}},
         [&](SettingsSources& s) { s.caFileOption = ca; },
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
        s.configFile = write(QStringLiteral("tls.ini"), "[broker]\n" + c.file + "\n");
        s.environment = env(c.environment);
        // Runs after the environment has been assigned, so an action that inserts a variable would
        // not be overwritten.
        c.options(s);
        expectTls(pump::loadBrokerSettings(s), c.expected);
    }
}

TEST_F(TlsSettingsTest, TlsTakesTheUsualWordsForYesAndNo)
{
    // Case and surrounding blanks do not matter, so "TRUE" and " yes " both count.
    const std::vector<std::pair<QString, bool>> cases{
        {"true", true},   {"TRUE", true}, {" yes ", true}, {"On", true}, {"1", true},
        {"false", false}, {"No", false},  {"OFF", false},  {"0", false},
    };
    for (const auto& [word, on] : cases) {
        SCOPED_TRACE(word.toStdString());
        SettingsSources s = sources();
        s.environment = env({{QStringLiteral("PUMP_SIMULATOR_BROKER_TLS"), word}});
        const pump::SettingsResult result = pump::loadBrokerSettings(s);
        ASSERT_TRUE(result.settings.has_value()) << errorOf(result).toStdString();
        EXPECT_EQ(result.settings->_brokerTls, on);
    }
}

TEST_F(TlsSettingsTest, MistakesStopWithTheSettingAndItsSource)
{
    const QString missing = dir.filePath(QStringLiteral("missing.pem"));
    // An existing, regular and readable file, so the only thing left to complain about is its
    // content.
    const QString notPem = write(QStringLiteral("notes.txt"), "this is not a certificate\n");
    // What `--broker-ca-file <(cat ca.pem)` hands over: a pipe that holds
    // the whole file.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const QByteArray pem = TestCertificates::read(certs().ca());
    // Nobody reads yet, so the certificate has to fit into the pipe's buffer or this write would
    // block. Closing the write end afterwards lets a reader see the end of the data.
    ASSERT_EQ(::write(pipeEnds[1], pem.constData(), size_t(pem.size())), pem.size());
    ::close(pipeEnds[1]);
    // Linux offers the open descriptors of a process as paths, which gives the read end a name
    // that can be passed as a file option.
    const QString caPipe = QStringLiteral("/proc/self/fd/%1").arg(pipeEnds[0]);
    // Closes the read end however the test is left, including by a failed ASSERT. It has to stay
    // open until the cases have run, because the path above exists only as long as the descriptor.
    struct CloseAtEnd
    {
        int fd;
        ~CloseAtEnd() { ::close(fd); }
    } closePipe{pipeEnds[0]};
    const QString fifo = dir.filePath(QStringLiteral("key.fifo"));
    // Mode 0600 keeps permissions out of the matter. Opening a FIFO for reading normally waits for
    // a writer, so a loader that did not look at the file type first would hang here instead of
    // failing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Certificate files are read only with TLS on; without this, a row with a bad file would load
    // and merely warn.
    const auto tlsOn = [](SettingsSources& s) { s.tlsOption = QStringLiteral("true"); };
    const auto withTls = [&](std::function<void(SettingsSources&)> more) {
        // Captures by copy, because `more` is a parameter that is gone when the action finally
        // runs.
        return [=](SettingsSources& s) {
            tlsOn(s);
            more(s);
        };
    };
    // Gives certificate and key together, for rows where the pair is complete but one of the files
    // is wrong.
    const auto client = [](const QString& cert, const QString& key) {
        return [=](SettingsSources& s) {
            s.certFileOption = cert;
            s.keyFileOption = key;
        };
    };
    // An option that is given but empty, such as `tlsOption = QString()`, is set and therefore
    // refused; it is not treated like an option left out. For half a pair, the message names the
    // half that was given with its source, and the option that would supply the other half.
    const std::vector<BadCase> cases{
        {"TLS word from the environment",
         [](SettingsSources& s) {
             s.environment.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_TLS"), QStringLiteral("maybe"));
         },
         {"TLS", "\"maybe\"", "PUMP_SIMULATOR_BROKER_TLS", "true or false"}},
        {"empty value of --broker-tls=",
         [](SettingsSources& s) { s.tlsOption = QString(); },
         {"TLS", "\"\"", "--broker-tls"}},
        {"TLS word from the file",
         [&](SettingsSources& s) { s.configFile = write(QStringLiteral("t.ini"), "[broker]\ntls=sometimes\n"); },
         {"\"sometimes\"", "t.ini", "key tls"}},
        {"MQTT version 4 from the option",
         [](SettingsSources& s) { s.mqttVersionOption = QStringLiteral("4"); },
         {"MQTT version", "\"4\"", "--mqtt-version", "3.1, 3.1.1 and 5"}},
        {"MQTT version 3 from the environment",
         [](SettingsSources& s) {
             // "3" is not taken as short for 3.1, nor is "v5" below taken for 5.
             s.environment.insert(QStringLiteral("PUMP_SIMULATOR_MQTT_VERSION"), QStringLiteral("3"));
         },
         {"\"3\"", "PUMP_SIMULATOR_MQTT_VERSION"}},
        {"MQTT version v5 from the file",
         [&](SettingsSources& s) { s.configFile = write(QStringLiteral("v.ini"), "[broker]\nmqtt_version=v5\n"); },
         {"\"v5\"", "key mqtt_version"}},
        {"CA file missing",
         withTls([&](SettingsSources& s) { s.caFileOption = missing; }),
         {"CA file", missing, "--broker-ca-file"}},
        {"CA file is a folder",
         withTls([&](SettingsSources& s) {
             s.environment.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_CA_FILE"), dir.path());
         }),
         {"CA file", "folder", "PUMP_SIMULATOR_BROKER_CA_FILE"}},
        {"relative CA file in the file, missing from the file's folder",
         [&](SettingsSources& s) {
             // The expected message holds the full path in the settings file's folder, not the
             // bare "nope.pem", so a reader can see where the file was looked for.
             s.configFile = write(QStringLiteral("c.ini"), "[broker]\ntls=on\nca_file=nope.pem\n");
         },
         {dir.filePath(QStringLiteral("nope.pem")), "key ca_file"}},
        {"CA file that holds no certificate",
         withTls([&](SettingsSources& s) { s.caFileOption = notPem; }),
         {"CA file", notPem, "--broker-ca-file", "holds no"}},
        {"empty CA file option",
         withTls([](SettingsSources& s) { s.caFileOption = QString(); }),
         {"CA file", "--broker-ca-file", "empty"}},
        // Read again whenever they change: a pipe would be empty the second
        // time, and a FIFO without a writer would hold the start.
        {"CA file from a pipe",
         withTls([&](SettingsSources& s) { s.caFileOption = caPipe; }),
         {"CA file", caPipe, "--broker-ca-file", "not a regular file"}},
        {"client key file as a FIFO that nobody writes",
         withTls(client(certs().clientCert(), fifo)),
         {"client key file", fifo, "not a regular file"}},
        {"certificate without its key",
         withTls([](SettingsSources& s) { s.certFileOption = certs().clientCert(); }),
         {"client certificate file", certs().clientCert(), "has no key", "--broker-key-file"}},
        {"key without its certificate",
         withTls([](SettingsSources& s) {
             s.environment.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_KEY_FILE"), certs().clientKey());
         }),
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
    // Collects the key text that no message may show. The lines starting with "-----" are the same
    // for many keys and give nothing away, and very short lines, such as the empty piece after the
    // last line break, could match a message by chance.
    QList<QByteArray> keyLines;
    for (const QString& key : {certs().clientKey(), certs().otherClientKey(), certs().encryptedClientKey()})
        for (const QByteArray& line : TestCertificates::read(key).split('\n'))
            if (line.size() > 8 && !line.startsWith("-----"))
                keyLines << line;
    // With an empty list the check for key text would pass without having looked at anything.
    ASSERT_FALSE(keyLines.isEmpty());
    expectEachRefused(cases, keyLines);
}

TEST_F(TlsSettingsTest, WarnsAboutASharedKeyAndAboutFilesThatTlsOffLeavesUnused)
{
    const QString key = dir.filePath(QStringLiteral("client.key"));
    // Reading by the group is the one thing out of order in this setup, so exactly one warning is
    // expected, about the key.
    ASSERT_TRUE(QFile::setPermissions(key, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    SettingsSources s = sources();
    s.tlsOption = QStringLiteral("true");
    s.certFileOption = dir.filePath(QStringLiteral("client.pem"));
    s.keyFileOption = key;
    pump::SettingsResult result = pump::loadBrokerSettings(s);
    ASSERT_TRUE(result.settings.has_value()) << errorOf(result).toStdString();
    ASSERT_EQ(result.warnings.size(), 1) << result.warnings.join('\n').toStdString();
    EXPECT_TRUE(result.warnings[0].contains(QStringLiteral("key file \"%1\"").arg(key)))
        << result.warnings[0].toStdString();
    EXPECT_TRUE(result.warnings[0].contains(QStringLiteral("chmod 600")));

    // With TLS off the files are not read, and not used: a forgotten switch
    // should not go unnoticed.
    s = sources();
    // The settings file names a CA file but does not turn TLS on, and no other source does either.
    s.configFile = write(QStringLiteral("off.ini"), "[broker]\nca_file=ca.pem\n");
    result = pump::loadBrokerSettings(s);
    ASSERT_TRUE(result.settings.has_value()) << errorOf(result).toStdString();
    EXPECT_FALSE(result.settings->_brokerTls);
    EXPECT_TRUE(result.settings->_brokerCaFile.isEmpty());
    // Filtered because other warnings may come along: this file's mode follows the umask and is
    // not set here. Only the number of warnings about unused files is fixed.
    const QStringList unused = result.warnings.filter(QStringLiteral("not used: TLS is off"));
    ASSERT_EQ(unused.size(), 1) << result.warnings.join('\n').toStdString();
    // The setting itself is empty with TLS off, yet the warning shows the resolved path and the
    // key it came from, so the forgotten switch can be traced to its file.
    EXPECT_TRUE(unused[0].contains(QStringLiteral("CA file \"%1\"").arg(dir.filePath(QStringLiteral("ca.pem")))))
        << unused[0].toStdString();
    EXPECT_TRUE(unused[0].contains(QStringLiteral("key ca_file")));
}

} // namespace tls_settings

} // namespace

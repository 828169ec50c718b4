// The pages in a real browser: headless Chromium signs in to the simulator program, which
// serves the stylesheet and the script from the repository's web root (or, for the log page,
// the repository's stylesheet beside a script that records the rendered text), loads the
// pages, and shows what it made of them. The screenshots stay in the build folder for a person
// to look at.
#include "ui_programs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct Browser : ::testing::Test {
    std::optional<temp_dir> tmp;
    std::string dir;
    pid_t sim = -1;
    int port = -1;
    int profiles = 0;

    void SetUp() override
    {
        if (const char *why = no_loopback_resolver())
            GTEST_SKIP() << why;
        if (!have_program("chromium"))
            GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
        tmp.emplace("vesk-browser-test");
        ASSERT_FALSE(tmp->path().empty());
        dir = tmp->path();
    }

    void TearDown() override
    {
        stop(sim);
        if (!dir.empty()) {
            EXPECT_TRUE(tmp->remove());
        }
    }

    // The simulator on a scenario, in root (the repository's web root unless given), its log in
    // the test's folder; the simulator's own options go before the program's.
    void start(const std::string &scenario, const std::string &root = web_dir,
               const std::vector<std::string> &options = {})
    {
        port = free_port();
        ASSERT_GT(port, 0);
        std::vector<std::string> argv = {sim_program, scenario};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-p", std::to_string(port), "-l", dir + "/log"});
        sim = spawn(argv, root, dir + "/sim.out");
        ASSERT_GT(sim, 0);
        ASSERT_TRUE(wait_listening(port)) << read_file(dir + "/sim.out");
    }

    // Chromium on a page of the simulator, signed in, with a fresh profile each time.
    std::string chromium(const std::string &path, const std::string &what)
    {
        std::string out;
        // The resolver rules, as it looks up its vendor's hosts whatever the flags before them say.
        std::vector<std::string> argv = {
            "chromium",
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
            "--user-data-dir=" + dir + "/profile" + std::to_string(profiles++),
            "--window-size=1000,700",
            what,
            "http://admin:tulvex@127.0.0.1:" + std::to_string(port) + path};
        EXPECT_EQ(run(argv, &out), 0) << what << " " << path;
        return out;
    }

    std::string log() const { return read_file(dir + "/log"); }
};

TEST_F(Browser, ScanPageShowsTheMakersDevicesStyledAndEscaped)
{
    std::string scenario = read_file(std::string(scenario_dir) + "/station_mix.scn");
    scenario += "\ndevice 00:0D:44:00:00:01 240418\nname <script>alert(1)</script>\n";
    scenario += "\ndevice 00:0D:44:00:00:02 5a020c\nname Jürgen’s Phone\n";
    std::string path = dir + "/mix.scn";
    std::ofstream(path) << scenario;
    start(path);
    ASSERT_TRUE(wait_until([&] {
        return log().find("Device report ID: 0008001a7dda7113 PAIRED: OK OBR: OK") !=
               std::string::npos;
    })) << log();

    std::string shot = "scan_page.png"; // in the test's folder of the build tree
    unlink(shot.c_str());
    chromium("/scan", "--screenshot=" + shot);
    EXPECT_EQ(read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n") << "a screenshot was saved";

    // The document as the browser built it: the script ran, the line is one text block.
    std::string dom = chromium("/scan", "--dump-dom");
    EXPECT_NE(dom.find("<body onload=\"page_loaded()\" data-loaded=\"yes\">"), std::string::npos)
        << dom;
    EXPECT_NE(dom.find("<span class=\"devok\">btdremol-7113\n [00:1A:7D:DA:71:13] CLASS: Phone "
                       "[Smart phone] (0x5a020c)\n\tSerial Port [0x10005] RFCOMM 1\n</span>"),
              std::string::npos)
        << dom;
    EXPECT_EQ(dom.find("Headphones"), std::string::npos) << "the maker's devices only";

    // A device that names itself with markup is shown by its name, as text.
    dom = chromium("/scanall", "--dump-dom");
    EXPECT_NE(dom.find("<span class=\"devnew\">&lt;script&gt;alert(1)&lt;/script&gt; "
                       "[00:0D:44:00:00:01]"),
              std::string::npos)
        << dom;
    EXPECT_EQ(dom.find("<script>"), std::string::npos) << dom;
    // Names are UTF-8, and the page says so.
    EXPECT_NE(dom.find("<span class=\"devnew\">Jürgen’s Phone [00:0D:44:00:00:02]"),
              std::string::npos)
        << dom;
}

// What encodeURIComponent made of a text, as the text again.
std::string uri_decoded(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The log page's text as the browser renders it: block boundaries and kept newlines break its
// lines, soft wraps do not. A line of the file longer than one read reaches the page in two
// spans, and whatever a device put into its name at that point must not read as a log line of
// its own.
TEST_F(Browser, LogPageShowsEachLineOfTheFileAsOneLine)
{
    // 25 bytes of time stamp, then 18, then 109 escaped bytes: 479, one read.
    std::string cut = "Fri Dec 11 03:04:31 2026 Discovered device ";
    for (int i = 0; i < 109; i++)
        cut += "\\x01";
    ASSERT_EQ(cut.size(), 479u);
    const std::string forged =
        "Fri Dec 11 03:04:33 2026 Device report ID: 0008001a7dda7177 PAIRED: OK OBR: OK";
    // The last line has no newline: it still ends with the log.
    const std::string file = "Fri Dec 11 03:04:30 2026 Starting Application\n" + cut + forged +
                             " [00:1A:7D:DA:71:77]\n"
                             "Fri Dec 11 03:04:32 2026 Discovered device Jürgen’s Phone "
                             "[5C:F3:70:01:02:03]\n"
                             "Fri Dec 11 03:04:34 2026 Scaning Timeout";
    write_file(dir + "/weblog", file);

    // The repository's stylesheet, and a script that keeps the log's rendered text where the
    // dumped document shows it.
    write_file(dir + "/style.css", read_file(std::string(web_dir) + "/style.css"));
    write_file(dir + "/script.js",
               "function page_loaded() {\n"
               "    var div = document.getElementById(\"log_div\");\n"
               "    document.body.setAttribute(\"data-log\", encodeURIComponent(div.innerText));\n"
               "    var range = document.createRange();\n"
               "    range.selectNodeContents(div);\n"
               "    var tops = new Set();\n"
               "    for (var r of range.getClientRects())\n"
               "        tops.add(Math.round(r.top));\n"
               "    document.body.setAttribute(\"data-rows\", tops.size);\n"
               "}\n");
    start(std::string(scenario_dir) + "/maker_abcdefgh.scn", dir, {"--log-page", dir + "/weblog"});

    std::string shot = "log_page.png";
    unlink(shot.c_str());
    chromium("/log", "--screenshot=" + shot);
    EXPECT_EQ(read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n") << "a screenshot was saved";

    std::string dom = chromium("/log", "--dump-dom");
    size_t at = dom.find("data-log=\"");
    ASSERT_NE(at, std::string::npos) << dom;
    at += 10;
    std::string text = uri_decoded(dom.substr(at, dom.find('"', at) - at));
    EXPECT_NE(text.find("Jürgen’s Phone"), std::string::npos) << "as UTF-8: " << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(("\n" + file).find("\n" + line), std::string::npos)
            << "a page line that begins inside a line of the file: " << line;
    EXPECT_EQ(text, file);
    // On the screen as well: a line of the file takes one row, however long, so that no row
    // begins inside it where the window happens to wrap it.
    EXPECT_NE(dom.find("data-rows=\"4\""), std::string::npos) << dom.substr(0, dom.find("<div"));
}

} // namespace

// The scan pages in a real browser: headless Chromium signs in to the simulator program, which
// serves the stylesheet and the script from the repository's web root, loads the pages, and
// shows what it made of them. The screenshot stays in the build folder for a person to look at.
#include "ui_programs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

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

    // The simulator on a scenario, in the web root, its log in the test's folder.
    void start(const std::string &scenario)
    {
        port = free_port();
        ASSERT_GT(port, 0);
        sim = spawn({sim_program, scenario, "-p", std::to_string(port), "-l", dir + "/log"},
                    web_dir, dir + "/sim.out");
        ASSERT_GT(sim, 0);
        ASSERT_TRUE(wait_listening(port)) << read_file(dir + "/sim.out");
    }

    // Chromium on a page of the simulator, signed in, with a fresh profile each time.
    std::string chromium(const std::string &path, const std::string &what)
    {
        std::string out;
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

} // namespace

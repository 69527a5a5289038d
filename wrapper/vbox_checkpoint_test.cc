// SPDX-License-Identifier: Apache-2.0
// Tests of the checkpoint record: the exact bytes of the three files, reading back,
// damaged and missing files, and a record that a crash never leaves torn.
#include "wrapper/vbox_checkpoint.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "lib/error_numbers.h"
#include "sim/testsupport/slot_dir_test.h"

namespace {

// Drives the checkpoint record through real files in a slot directory and checks the bytes
// written, the values read back and the text logged. Writing tests set ports on a record, call
// update or replace_port_files and read the files as text; reading tests put a file in place first
// and then call parse. The record uses names relative to the working directory, so that directory
// and slot_dir_ have to be the same. Stderr is captured around the calls where logging matters,
// because a missing and a damaged record return the same code and differ only in the log and in
// what the record holds afterwards.
class CheckpointFileTest : public SlotDirTest {
  protected:
    // Replaces the file's content, then parses into the caller's record without clearing it first,
    // so what cp held before matters. The capture encloses parse alone, which keeps the helper's
    // own file writing out of log_; log_ holds the output of the latest call only.
    int parse_text(const std::string& xml, VBOX_CHECKPOINT& cp) {
        write_slot_file("vbox_checkpoint.xml", xml);
        testing::internal::CaptureStderr();
        int retval = cp.parse();
        log_ = testing::internal::GetCapturedStderr();
        return retval;
    }
    // Names in the slot directory other than the test's own VBOX_USER_HOME.
    std::set<std::string> slot_names() {
        // A set, because readdir returns names in no fixed order and the tests compare the whole
        // listing at once.
        std::set<std::string> names;
        DIR* d = opendir(slot_dir_.c_str());
        // A directory that cannot be opened gives an empty set, which fails the comparison with
        // the expected names instead of passing for a slot without leftovers.
        if (!d) return names;
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != ".vboxhome") names.insert(n);
        }
        closedir(d);
        return names;
    }

    std::string log_;
};

TEST_F(CheckpointFileTest, UpdateWritesTheExactRecordAndBothPortFiles) {
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 8080;
    cp.remote_desktop_port = 5901;
    EXPECT_EQ(0, cp.update(90.5, 60.25));
    // Times carry six decimals and ports none. The record's interruptions count is left as the
    // constructor set it, and in that state no line for it is expected.
    EXPECT_EQ("<vbox_checkpoint>\n"
              "    <elapsed_time>90.500000</elapsed_time>\n"
              "    <cpu_time>60.250000</cpu_time>\n"
              "    <webapi_port>8080</webapi_port>\n"
              "    <remote_desktop_port>5901</remote_desktop_port>\n"
              "</vbox_checkpoint>\n",
              read_slot_file("vbox_checkpoint.xml"));
    EXPECT_EQ("<webapi>\n  <host_port>8080</host_port>\n</webapi>\n", read_slot_file("vbox_webapi.xml"));
    EXPECT_EQ("<remote_desktop>\n  <host_port>5901</host_port>\n</remote_desktop>\n",
              read_slot_file("vbox_remote_desktop.xml"));
    // update has to store its arguments in the record as well as in the file. 90.5 and 60.25 are
    // exact in binary, so comparing doubles with EXPECT_EQ is sound here.
    EXPECT_EQ(90.5, cp.elapsed_time);
    EXPECT_EQ(60.25, cp.cpu_time);
}

// A job without ports gets no file that announces port 0.
TEST_F(CheckpointFileTest, NoPortFileForAPortThatIsNot) {
    VBOX_CHECKPOINT cp;
    EXPECT_EQ(0, cp.update(90.5, 60.25));
    // Neither way of writing port files may create one for port 0: update has just run, and the
    // replacing call must also leave the directory without them.
    EXPECT_EQ(0, cp.replace_port_files());
    EXPECT_FALSE(slot_file_exists("vbox_webapi.xml"));
    EXPECT_FALSE(slot_file_exists("vbox_remote_desktop.xml"));
    // The two ports are judged separately: with one port set and the other still 0, only the first
    // gets its file.
    cp.webapi_port = 8080;
    cp.update(91, 61);
    EXPECT_TRUE(slot_file_exists("vbox_webapi.xml"));
    EXPECT_FALSE(slot_file_exists("vbox_remote_desktop.xml"));
}

TEST_F(CheckpointFileTest, PortFilesKeepTheFirstPortsForTheSlotsLifetime) {
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 35001;
    cp.remote_desktop_port = 35002;
    cp.update(10, 5);
    // From here the record and the port files diverge: the second update must write 41000 and
    // 42000 to the checkpoint, while the files created by the first update go on naming 35001 and
    // 35002.
    cp.webapi_port = 41000;
    cp.remote_desktop_port = 42000;
    cp.update(700, 650.125);
    EXPECT_EQ("<vbox_checkpoint>\n"
              "    <elapsed_time>700.000000</elapsed_time>\n"
              "    <cpu_time>650.125000</cpu_time>\n"
              "    <webapi_port>41000</webapi_port>\n"
              "    <remote_desktop_port>42000</remote_desktop_port>\n"
              "</vbox_checkpoint>\n",
              read_slot_file("vbox_checkpoint.xml"));
    EXPECT_EQ("<webapi>\n  <host_port>35001</host_port>\n</webapi>\n", read_slot_file("vbox_webapi.xml"));
    EXPECT_EQ("<remote_desktop>\n  <host_port>35002</host_port>\n</remote_desktop>\n",
              read_slot_file("vbox_remote_desktop.xml"));

    // A port file that was there before (whoever wrote it) is not touched either.
    write_slot_file("vbox_remote_desktop.xml", "kept as it is");
    // With its file gone, the web port is announced afresh and takes the current value, 41000, not
    // the first one. The other file exists, and that alone protects it, whatever its content.
    unlink("vbox_webapi.xml");
    cp.update(800, 700);
    EXPECT_EQ("<webapi>\n  <host_port>41000</host_port>\n</webapi>\n", read_slot_file("vbox_webapi.xml"));
    EXPECT_EQ("kept as it is", read_slot_file("vbox_remote_desktop.xml"));
    const std::set<std::string> expected = {"vbox_checkpoint.xml", "vbox_remote_desktop.xml",
                                            "vbox_webapi.xml"};
    EXPECT_EQ(expected, slot_names()) << "no temporary file is left behind";
}

TEST_F(CheckpointFileTest, PortFilesAreReplacedWhenAPortHadToMove) {
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 35001;
    cp.remote_desktop_port = 35002;
    cp.update(10, 5);
    cp.webapi_port = 41000;
    cp.remote_desktop_port = 42000;
    // Called without another update, so the new numbers can only come from the ports held in the
    // record; the files already exist, and update would have left them alone.
    EXPECT_EQ(0, cp.replace_port_files());
    EXPECT_EQ("<webapi>\n  <host_port>41000</host_port>\n</webapi>\n", read_slot_file("vbox_webapi.xml"));
    EXPECT_EQ("<remote_desktop>\n  <host_port>42000</host_port>\n</remote_desktop>\n",
              read_slot_file("vbox_remote_desktop.xml"));
    const std::set<std::string> expected = {"vbox_checkpoint.xml", "vbox_remote_desktop.xml",
                                            "vbox_webapi.xml"};
    EXPECT_EQ(expected, slot_names()) << "replaced through temporary files, none left behind";
}

TEST_F(CheckpointFileTest, WrittenRecordReadsBack) {
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 8080;
    cp.remote_desktop_port = 5901;
    // 0.000001 is the smallest step that six decimals can hold, so it would come back as 0 if
    // fewer were written. 123456.75 checks that a large time keeps its fraction.
    cp.update(123456.75, 0.000001);
    VBOX_CHECKPOINT back;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, back.parse());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(123456.75, back.elapsed_time);
    EXPECT_EQ(0.000001, back.cpu_time);
    EXPECT_EQ(8080, back.webapi_port);
    EXPECT_EQ(5901, back.remote_desktop_port);
}

TEST_F(CheckpointFileTest, ReadingCases) {
    // The numbers are what the record holds after parse, not what the text says. A cut keeps the
    // values completed before it: "60." without its closing tag leaves cpu at 0 while elapsed
    // stays 90.5. A damaged value wipes earlier good ones too: elapsed 5 followed by cpu -3 ends
    // as 0 and 0. The limits themselves are accepted, as the 0, 1e9 and 65535 of the last case
    // show.
    const struct {
        const char* why;
        const char* xml;
        int result;
        double elapsed, cpu;
        int webapi, rdp;
        const char* complaint;   // a logged line, or ""
    } cases[] = {
        {"times only, closed", "<vbox_checkpoint><elapsed_time>90.5</elapsed_time>"
                               "<cpu_time>60.25</cpu_time></vbox_checkpoint>",
         0, 90.5, 60.25, 0, 0, ""},
        {"any order", "<vbox_checkpoint><remote_desktop_port>5901</remote_desktop_port>"
                      "<cpu_time>2</cpu_time><webapi_port>80</webapi_port>"
                      "<elapsed_time>3</elapsed_time></vbox_checkpoint>",
         0, 3, 2, 80, 5901, ""},
        {"cut off after cpu_time", "<vbox_checkpoint>\n    <elapsed_time>90.5</elapsed_time>\n"
                                   "    <cpu_time>60.25</cpu_time>\n    <webapi_po",
         ERR_XML_PARSE, 90.5, 60.25, 0, 0, ""},
        {"cut inside a value", "<vbox_checkpoint><elapsed_time>90.5</elapsed_time><cpu_time>60.",
         ERR_XML_PARSE, 90.5, 0, 0, 0, "VBOX_CHECKPOINT::parse(): unexpected text cpu_time"},
        {"empty file", "", ERR_XML_PARSE, 0, 0, 0, 0, ""},
        {"foreign document", "<vbox_job><elapsed_time>1</elapsed_time></vbox_job>", ERR_XML_PARSE, 0,
         0, 0, 0, ""},
        {"binary garbage", "\x7f" "ELF\x01\x01\x01<<>>\xff\xfe", ERR_XML_PARSE, 0, 0, 0, 0, ""},
        {"unknown element", "<vbox_checkpoint><colour>red</colour><cpu_time>7</cpu_time>"
                            "</vbox_checkpoint>",
         0, 0, 7, 0, 0, "VBOX_CHECKPOINT::parse(): unexpected text colour"},
        {"stray text", "<vbox_checkpoint>oops<cpu_time>7</cpu_time></vbox_checkpoint>", 0, 0, 7, 0,
         0, "VBOX_CHECKPOINT::parse(): unexpected text oops"},
        // A value that is no number or out of its range: the record is damaged and
        // counts as missing (ERR_FOPEN), everything cleared.
        {"letters for a number", "<vbox_checkpoint><webapi_port>http</webapi_port>"
                                 "</vbox_checkpoint>",
         ERR_FOPEN, 0, 0, 0, 0,
         "vbox_checkpoint.xml is damaged (webapi_port is not a number); starting as if there were none."},
        {"negative time", "<vbox_checkpoint><elapsed_time>-500</elapsed_time><cpu_time>-3</cpu_time>"
                          "</vbox_checkpoint>",
         ERR_FOPEN, 0, 0, 0, 0, "vbox_checkpoint.xml is damaged (elapsed_time -500 is not a time)"},
        {"negative cpu time", "<vbox_checkpoint><elapsed_time>5</elapsed_time><cpu_time>-3</cpu_time>"
                              "</vbox_checkpoint>",
         ERR_FOPEN, 0, 0, 0, 0, "vbox_checkpoint.xml is damaged (cpu_time -3 is not a time)"},
        {"nan", "<vbox_checkpoint><elapsed_time>nan</elapsed_time><cpu_time>5</cpu_time>"
                "</vbox_checkpoint>",
         ERR_FOPEN, 0, 0, 0, 0, "vbox_checkpoint.xml is damaged (elapsed_time is not a number)"},
        {"inf", "<vbox_checkpoint><elapsed_time>5</elapsed_time><cpu_time>inf</cpu_time>"
                "</vbox_checkpoint>",
         ERR_FOPEN, 0, 0, 0, 0, "vbox_checkpoint.xml is damaged (cpu_time is not a number)"},
        {"too large a time", "<vbox_checkpoint><elapsed_time>1e300</elapsed_time></vbox_checkpoint>",
         ERR_FOPEN, 0, 0, 0, 0, "vbox_checkpoint.xml is damaged (elapsed_time 1e+300 is not a time)"},
        {"port past 65535", "<vbox_checkpoint><webapi_port>70000</webapi_port></vbox_checkpoint>",
         ERR_FOPEN, 0, 0, 0, 0, "vbox_checkpoint.xml is damaged (webapi_port 70000 is not a port)"},
        {"negative port", "<vbox_checkpoint><remote_desktop_port>-1</remote_desktop_port>"
                          "</vbox_checkpoint>",
         ERR_FOPEN, 0, 0, 0, 0,
         "vbox_checkpoint.xml is damaged (remote_desktop_port -1 is not a port)"},
        {"bounds are times", "<vbox_checkpoint><elapsed_time>0</elapsed_time><cpu_time>1e9</cpu_time>"
                             "<webapi_port>65535</webapi_port></vbox_checkpoint>",
         0, 0, 1e9, 65535, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A new record for each case, since parse may leave fields untouched and values from the
        // case before would then show through.
        VBOX_CHECKPOINT cp;
        EXPECT_EQ(c.result, parse_text(c.xml, cp));
        EXPECT_EQ(c.elapsed, cp.elapsed_time);
        EXPECT_EQ(c.cpu, cp.cpu_time);
        EXPECT_EQ(c.webapi, cp.webapi_port);
        EXPECT_EQ(c.rdp, cp.remote_desktop_port);
        // The search starts at the ": " before the message, so the text that the logger puts in
        // front does not matter, but the complaint must follow directly after it.
        if (*c.complaint) {
            EXPECT_NE(std::string::npos, log_.find(std::string(": ") + c.complaint)) << log_;
        } else {
            // A case without a complaint must log nothing at all, even where parse returns an
            // error, as for a cut-off or empty file.
            EXPECT_EQ("", log_);
        }
    }
}

TEST_F(CheckpointFileTest, ARecordThatIsNoRegularFileIsDamagedAndNotOpened) {
    // A FIFO would hold the start for ever if it were opened for reading.
    ASSERT_EQ(0, mkfifo((slot_dir_ + "/vbox_checkpoint.xml").c_str(), 0644));
    VBOX_CHECKPOINT cp;
    // A non-zero marker: it tells a record that parse cleared from one it left alone, which the
    // return code cannot do.
    cp.elapsed_time = 4;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FOPEN, cp.parse());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              log.find("vbox_checkpoint.xml is damaged (it is not a regular file); starting as if "
                       "there were none."))
        << log;
    EXPECT_EQ(0, cp.elapsed_time);
    // The FIFO has to go before mkdir can take the same name.
    unlink((slot_dir_ + "/vbox_checkpoint.xml").c_str());

    // A directory needs the check as well: on Linux fopen for reading succeeds on one and only the
    // later read fails.
    ASSERT_EQ(0, mkdir((slot_dir_ + "/vbox_checkpoint.xml").c_str(), 0755));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FOPEN, cp.parse());
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("(it is not a regular file)")) << log;
}

TEST_F(CheckpointFileTest, MissingFileIsAFirstRun) {
    VBOX_CHECKPOINT cp;
    // The same marker as in the damaged case, with the opposite outcome: ERR_FOPEN again, but here
    // the 4 must survive.
    cp.elapsed_time = 4;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FOPEN, cp.parse());
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "nothing is logged";
    EXPECT_EQ(4, cp.elapsed_time) << "the record is unchanged";
    cp.clear();
    EXPECT_EQ(0, cp.elapsed_time);
}

TEST_F(CheckpointFileTest, RecordIsReplacedNotRewrittenInPlace) {
    VBOX_CHECKPOINT cp;
    cp.update(1, 1);
    // A second name for the old file: an in-place rewrite would change it too.
    ASSERT_EQ(0, link("vbox_checkpoint.xml", "old_record.xml"));
    // Taken through the second name while both names still refer to one inode. The rename in the
    // next update gives vbox_checkpoint.xml a new inode, and old_record.xml keeps the old one with
    // its bytes.
    std::string before = read_slot_file("old_record.xml");
    cp.update(2, 2);
    EXPECT_EQ(before, read_slot_file("old_record.xml"));
    // Shows that the second update did reach the file; without this, an update that wrote nothing
    // would pass the comparison above.
    VBOX_CHECKPOINT back;
    EXPECT_EQ(0, back.parse());
    EXPECT_EQ(2, back.elapsed_time);
}

TEST_F(CheckpointFileTest, FailedWriteLeavesTheOldRecordAndReportsSuccess) {
    VBOX_CHECKPOINT cp;
    cp.update(1, 1);
    std::string before = read_slot_file("vbox_checkpoint.xml");
    // Something in the way of the temporary file makes the write fail.
    ASSERT_EQ(0, mkdir("vbox_checkpoint.xml.tmp", 0700));
    testing::internal::CaptureStderr();
    // A directory cannot be opened for writing, not even by root, so the failure does not depend
    // on permissions. It does depend on the exact temporary name, which has to change here if the
    // writer's does.
    EXPECT_EQ(0, cp.update(2, 2));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(before, read_slot_file("vbox_checkpoint.xml"));
    EXPECT_NE(std::string::npos, log.find("VBOX_CHECKPOINT::write(): can't write vbox_checkpoint.xml.tmp"))
        << log;
}

TEST_F(CheckpointFileTest, CrashAtAnyMomentLeavesACompleteRecord) {
    VBOX_CHECKPOINT first;
    // A complete record must exist before the first kill, which may arrive before the child has
    // written anything; parse would then return ERR_FOPEN. Its 0 and 0 also satisfy the ratio
    // checked below.
    first.update(0, 0);
    for (int round = 0; round < 25; ++round) {
        pid_t pid = fork();
        // Must end the test when fork fails: the pid would be -1, and kill with -1 signals every
        // process the user is allowed to signal.
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            VBOX_CHECKPOINT cp;
            // Never returns, so the child cannot run on into the parent's half of the test. The
            // elapsed time is always twice the CPU time: the third write stores 30 and 15, and a
            // mix with the second, such as 30 and 10, would be noticed.
            for (int i = 1;; ++i) cp.update(i * 10.0, i * 5.0);
        }
        // Moves the kill to a different moment each round, from 2000 microseconds in the first to
        // 11600 in the last, so that it lands at different points of the write sequence.
        usleep(2000 + round * 400);
        kill(pid, SIGKILL);
        int status;
        // Waits until the child is really gone, so the file can no longer change while it is read,
        // and leaves no zombie behind for the next round.
        waitpid(pid, &status, 0);
        VBOX_CHECKPOINT back;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, back.parse()) << "round " << round;
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        EXPECT_EQ(back.elapsed_time, back.cpu_time * 2) << "both values from one write";
    }
}

}  // namespace

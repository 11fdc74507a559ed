#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <hosted/env.h>
#include <orbeln/exception.h>

#include "base/usage_error.h"
#include "mount/attributes.h"
#include "mount/control_file.h"
#include "mount/errno_map.h"
#include "mount/leak_check.h"
#include "mount/mount_nodes.h"
#include "mount/mount_point.h"
#include "mount/node_table.h"
#include "mount/open_queue.h"

namespace {

/* Defined results map as documented; a value the interface does not define is EIO. */
TEST(Errno_map, every_result_value) {
    struct Case {
        char const *name;
        int result;
        int expected;
    };
    Case const cases[]{
        {"OPEN_OK", errno_of(Vfs::OPEN_OK), 0},
        {"OPEN_ERR_NO_ENTRY", errno_of(Vfs::OPEN_ERR_NO_ENTRY), ENOENT},
        {"OPEN_ERR_NO_PERM", errno_of(Vfs::OPEN_ERR_NO_PERM), EACCES},
        {"OPEN_ERR_EXISTS", errno_of(Vfs::OPEN_ERR_EXISTS), EEXIST},
        {"OPEN_ERR_NO_SPACE", errno_of(Vfs::OPEN_ERR_NO_SPACE), ENOSPC},
        {"open 8", errno_of(static_cast<Vfs::Open_result>(8)), EIO},
        {"OPENDIR_OK", errno_of(Vfs::OPENDIR_OK), 0},
        {"OPENDIR_ERR_NO_ENTRY", errno_of(Vfs::OPENDIR_ERR_NO_ENTRY), ENOENT},
        {"OPENDIR_ERR_OUT_OF_RAM", errno_of(Vfs::OPENDIR_ERR_OUT_OF_RAM), ENOMEM},
        {"OPENDIR_ERR_OUT_OF_CAPS", errno_of(Vfs::OPENDIR_ERR_OUT_OF_CAPS), EMFILE},
        {"OPENDIR_ERR_NO_PERM", errno_of(Vfs::OPENDIR_ERR_NO_PERM), EPERM},
        {"OPENDIR_ERR_NAME_TOO_LONG", errno_of(Vfs::OPENDIR_ERR_NAME_TOO_LONG), ENAMETOOLONG},
        {"opendir 8", errno_of(static_cast<Vfs::Opendir_result>(8)), EIO},
        {"OPENLINK_ERR_NO_PERM", errno_of(Vfs::OPENLINK_ERR_NO_PERM), EPERM},
        {"OPENLINK_OK", errno_of(Vfs::OPENLINK_OK), 0},
        {"openlink 8", errno_of(static_cast<Vfs::Openlink_result>(8)), EIO},
        {"create OPEN_OK", create_errno_of(Vfs::OPEN_OK), 0},
        {"create OPEN_ERR_NO_ENTRY", create_errno_of(Vfs::OPEN_ERR_NO_ENTRY), EPERM},
        {"create OPEN_ERR_EXISTS", create_errno_of(Vfs::OPEN_ERR_EXISTS), EEXIST},
        {"create open 8", create_errno_of(static_cast<Vfs::Open_result>(8)), EIO},
        {"mkdir OPENDIR_OK", create_errno_of(Vfs::OPENDIR_OK), 0},
        {"mkdir OPENDIR_ERR_NO_ENTRY", create_errno_of(Vfs::OPENDIR_ERR_NO_ENTRY), EPERM},
        {"mkdir OPENDIR_ERR_NO_PERM", create_errno_of(Vfs::OPENDIR_ERR_NO_PERM), EPERM},
        {"mkdir OPENDIR_ERR_OUT_OF_RAM", create_errno_of(Vfs::OPENDIR_ERR_OUT_OF_RAM), ENOMEM},
        {"STAT_OK", errno_of(Vfs::STAT_OK), 0},
        {"STAT_ERR_NO_ENTRY", errno_of(Vfs::STAT_ERR_NO_ENTRY), ENOENT},
        {"stat 0", errno_of(static_cast<Vfs::Stat_result>(0)), EIO},
        {"UNLINK_ERR_NO_ENTRY", errno_of(Vfs::UNLINK_ERR_NO_ENTRY), ENOENT},
        {"UNLINK_ERR_NO_PERM", errno_of(Vfs::UNLINK_ERR_NO_PERM), EPERM},
        {"UNLINK_OK", errno_of(Vfs::UNLINK_OK), 0},
        {"UNLINK_ERR_NOT_EMPTY", errno_of(Vfs::UNLINK_ERR_NOT_EMPTY), ENOTEMPTY},
        {"unlink 4", errno_of(static_cast<Vfs::Unlink_result>(4)), EIO},
        {"RENAME_ERR_NO_ENTRY", errno_of(Vfs::RENAME_ERR_NO_ENTRY), ENOENT},
        {"RENAME_ERR_NO_PERM", errno_of(Vfs::RENAME_ERR_NO_PERM), EPERM},
        {"RENAME_OK", errno_of(Vfs::RENAME_OK), 0},
        {"rename 3", errno_of(static_cast<Vfs::Rename_result>(3)), EIO},
        {"READ_OK", errno_of(Vfs::READ_OK), 0},
        {"READ_ERR_INVALID", errno_of(Vfs::READ_ERR_INVALID), EINVAL},
        {"READ_ERR_UNSUPPORTED", errno_of(Vfs::READ_ERR_UNSUPPORTED), EOPNOTSUPP},
        {"READ_ERR_WOULD_BLOCK", errno_of(Vfs::READ_ERR_WOULD_BLOCK), EAGAIN},
        {"read 3", errno_of(static_cast<Vfs::Read_result>(3)), EIO},
        {"WRITE_ERR_INVALID", errno_of(Vfs::WRITE_ERR_INVALID), EINVAL},
        {"WRITE_ERR_UNSUPPORTED", errno_of(Vfs::WRITE_ERR_UNSUPPORTED), EOPNOTSUPP},
        {"WRITE_OK", errno_of(Vfs::WRITE_OK), 0},
        {"WRITE_ERR_WOULD_BLOCK", errno_of(Vfs::WRITE_ERR_WOULD_BLOCK), EAGAIN},
        {"WRITE_ERR_NO_SPACE", errno_of(Vfs::WRITE_ERR_NO_SPACE), ENOSPC},
        {"write 5", errno_of(static_cast<Vfs::Write_result>(5)), EIO},
        {"SYNC_OK", errno_of(Vfs::SYNC_OK), 0},
        {"SYNC_ERR_INVALID", errno_of(Vfs::SYNC_ERR_INVALID), EINVAL},
        {"sync 0", errno_of(static_cast<Vfs::Sync_result>(0)), EIO},
        {"FTRUNCATE_ERR_NO_PERM", errno_of(Vfs::FTRUNCATE_ERR_NO_PERM), EPERM},
        {"FTRUNCATE_OK", errno_of(Vfs::FTRUNCATE_OK), 0},
        {"FTRUNCATE_ERR_NO_SPACE", errno_of(Vfs::FTRUNCATE_ERR_NO_SPACE), ENOSPC},
        {"ftruncate 3", errno_of(static_cast<Vfs::Ftruncate_result>(3)), EIO},
        {"Out_of_ram", errno_of(std::make_exception_ptr(Orbeln::Out_of_ram())), ENOMEM},
        {"Out_of_caps", errno_of(std::make_exception_ptr(Orbeln::Out_of_caps())), EMFILE},
        {"Orbeln::Exception", errno_of(std::make_exception_ptr(Orbeln::Exception())), EIO},
        {"int -1", errno_of(std::make_exception_ptr(-1)), EIO},
        {"std::exception", errno_of(std::make_exception_ptr(std::runtime_error("x"))), EIO},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
}

// Each flag sets its bit for user, group and others alike: readable gives 0444, writeable 0222,
// executable 0111.
TEST(Attributes, mode_of_node_type_and_flags) {
    struct Case {
        Vfs::Node_type type;
        Vfs::Node_rwx rwx;
        mode_t mode;
    };
    // A file without flags keeps no permission bits, and a type with the unlisted value 3 counts
    // as a regular file. A directory starts from 0555 even when no flag is set, so that it can be
    // listed and entered; writeable adds 0222, which makes 0777.
    Case const cases[]{
        {Vfs::DATA_FILE, {true, false, false}, S_IFREG | 0444},
        {Vfs::DATA_FILE, {false, true, false}, S_IFREG | 0222},
        {Vfs::DATA_FILE, {false, false, true}, S_IFREG | 0111},
        {Vfs::DATA_FILE, {true, true, true}, S_IFREG | 0777},
        {Vfs::DATA_FILE, {false, false, false}, S_IFREG},
        {static_cast<Vfs::Node_type>(3), {true, false, false}, S_IFREG | 0444},
        {Vfs::DIRECTORY, {false, false, false}, S_IFDIR | 0555},
        {Vfs::DIRECTORY, {false, true, false}, S_IFDIR | 0777},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.type << " " << c.rwx.readable << c.rwx.writeable << c.rwx.executable);
        EXPECT_EQ(mode_of(c.type, c.rwx), c.mode);
    }
}

// The size needs more than 32 bits, so a narrowing copy would show. The one time the plug-in gives
// fills both the modification and the access time. A value-initialised Stat must come out with two
// links, where the data file has one.
TEST(Attributes, stat_of_copies_size_and_time) {
    Vfs::Directory_service::Stat const s{0x123456789, Vfs::DATA_FILE, {true, false, false},
                                         77,          0xdead,         {1700000000}};
    struct stat const st = stat_of(s);
    EXPECT_EQ(st.st_mode, S_IFREG | 0444);
    EXPECT_EQ(st.st_size, 0x123456789);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_ino, 0u) << "the inode is the bridge's, not the plug-in's";
    Vfs::Directory_service::Stat const root{};
    EXPECT_EQ(stat_of(root).st_nlink, 2u);
}

/* Records what the control file asks of the backend; raising fails while `plugged` is false. */
/*
 * A control stream whose lines run on a recording runner: "bogus ..." is refused as a usage
 * error, "busy" with EBUSY, "half" prints and then is refused; any other line runs, is
 * recorded and prints "ran LINE".
 */
struct Control_fixture {
    // Lines that ran to the end: a refused line throws before it is recorded, "half" included.
    std::vector<std::string> ran;
    // Declared before the stream, which is given the log when it is constructed; members are
    // initialised in the order of declaration. The runner captures this, so a fixture has to stay
    // where it was built.
    std::ostringstream log;
    Control_stream stream{[this](std::string_view line, std::ostream &out) {
                              // A Usage_error carries no errno, and the tests expect EINVAL for
                              // it; Line_refused brings its own, here EBUSY.
                              if (line.starts_with("bogus"))
                                  throw Usage_error("unknown command");
                              if (line == "busy")
                                  throw Control_stream::Line_refused{EBUSY, "busy"};
                              if (line == "half") {
                                  // Printed before the throw, to show that output from before a
                                  // refusal is kept.
                                  out << "half done\n";
                                  throw Usage_error("no more");
                              }
                              ran.emplace_back(line);
                              out << "ran " << line << '\n';
                          },
                          log};

    // Counts line ends, which is how the tests see that a refusal is logged once and not again for
    // each repeated write.
    std::size_t log_lines() const {
        std::string const text = log.str();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST(Control_file, reads_lines_as_a_stream_of_writes) {
    // One call of write with what it must return: the errno, or 0, and the number of bytes taken.
    // A caller told of fewer bytes than it gave sends the rest again, and the cases play that
    // caller.
    struct Write {
        std::string bytes;
        int error;
        std::size_t count;
    };
    struct Case {
        char const *what;
        std::vector<Write> writes;
        std::vector<std::string> ran;
        std::size_t log_lines;
    };
    std::size_t const max = Control_stream::MAX_LINE;
    // Exactly max bytes, since the line end is not counted: with it the write takes max + 1. The
    // trailing spaces must reach the runner too.
    std::string const longest = "l" + std::string(max - 1, ' ');
    // A refusal fails a write only if no line ran before it in that write. "a\nbogus\nb\n" takes 2
    // bytes, the line "a"; the caller goes on with "bogus\nb\n", gets EINVAL, skips that line and
    // sends "b\n". If the refused line began in an earlier write, its rest is refused for as long
    // as it is sent again, so "a\n" after "bogus " does not run as a command of its own. In the
    // last case the line too long is not logged yet, as no write has failed.
    Case const cases[]{
        {"two lines", {{"a\nb\n", 0, 4}}, {"a", "b"}, 0},
        {"a line split across writes", {{"a", 0, 1}, {"b\nc", 0, 3}}, {"ab"}, 0},
        {"a refused first line fails the write", {{"bogus\na\n", EINVAL, 0}}, {}, 1},
        {"a refusal with an errno of its own", {{"busy\na\n", EBUSY, 0}}, {}, 1},
        {"a refused later line shortens the write, the next one fails",
         {{"a\nbogus\nb\n", 0, 2}, {"bogus\nb\n", EINVAL, 0}, {"b\n", 0, 2}},
         {"a", "b"},
         1},
        {"a refused line that an earlier write began",
         {{"a\nbog", 0, 5}, {"us\nb\n", EINVAL, 0}, {"b\n", 0, 2}},
         {"a", "b"},
         1},
        {"the rest of a refused line never runs, however often it is sent again",
         {{"bogus ", 0, 6},
          {"a\n", EINVAL, 0},
          {"a\n", EINVAL, 0},
          {"a\nc\n", EINVAL, 0},
          {"c\n", 0, 2}},
         {"c"},
         1},
        {"the longest line", {{longest + "\n", 0, max + 1}}, {longest}, 0},
        {"a line too long fails the write that makes it so, before its end",
         {{std::string(max + 1, 'x'), EINVAL, 0}, {"a\n", 0, 2}},
         {"a"},
         1},
        {"a line too long, across writes",
         {{std::string(100, 'x'), 0, 100},
          {std::string(max, 'x') + "a\n", EINVAL, 0},
          {std::string(max, 'x') + "a\n", EINVAL, 0},
          {"a\n", 0, 2}},
         {"a"},
         1},
        {"a line too long after lines that ran",
         {{"a\n" + std::string(max + 1, 'x'), 0, 2}},
         {"a"},
         0},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh stream for each case, because a begun or refused line is remembered from one
        // write to the next.
        Control_fixture f;
        for (Write const &w : c.writes) {
            Control_stream::Written const got = f.stream.write(w.bytes);
            // The bytes can be longer than MAX_LINE, so a failure message shows the first 20.
            EXPECT_EQ(got.error, w.error) << w.bytes.substr(0, 20);
            EXPECT_EQ(got.count, w.count) << w.bytes.substr(0, 20);
        }
        EXPECT_EQ(f.ran, c.ran);
        EXPECT_EQ(f.log_lines(), c.log_lines) << f.log.str();
    }
}

/* What the lines print is read back in order, in any pieces; nothing pending reads as the end. */
TEST(Control_file, reads_back_what_the_lines_printed) {
    Control_fixture f;
    EXPECT_FALSE(f.stream.pending());
    EXPECT_EQ(f.stream.read(100), "");
    EXPECT_EQ(f.stream.write("a\nb\n").count, 4u);
    EXPECT_TRUE(f.stream.pending());
    // Takes part of the first line's output. The rest stays pending, and what "c" prints next is
    // appended to it, so the following read starts in the middle of "ran a".
    EXPECT_EQ(f.stream.read(3), "ran");
    EXPECT_EQ(f.stream.write("c\n").count, 2u);
    EXPECT_EQ(f.stream.read(100), " a\nran b\nran c\n");
    EXPECT_FALSE(f.stream.pending());
    EXPECT_EQ(f.stream.read(100), "");

    /* A refusal's words follow what the line printed before it. */
    EXPECT_EQ(f.stream.write("half\n").error, EINVAL);
    // The reader gets both the line's own output and the refusal, while the log gets the refusal
    // alone, with a prefix.
    EXPECT_EQ(f.stream.read(100), "half done\nrefused \"half\": no more\n");
    EXPECT_EQ(f.log.str(), "vfs-host: .control: refused \"half\": no more\n");
    /* A long line is shown cut, in one line. */
    EXPECT_EQ(f.stream.write(std::string(5000, 'y')).error, EINVAL);
    // The 5000 bytes have no line end, so the refusal comes from the length alone. The first 80
    // bytes are quoted, followed by dots, and the whole message fits in the 200 bytes asked for.
    EXPECT_EQ(f.stream.read(200), "refused \"" + std::string(80, 'y') + "...\": longer than " +
                                      std::to_string(Control_stream::MAX_LINE) + " bytes\n");
}

/*
 * Output nobody reads holds the writer back: the write whose line brings it
 * to MAX_PENDING stops after that line, the next fails with EAGAIN and runs
 * nothing, and once the reader has caught up lines run again; nothing is lost.
 */
TEST(Control_file, unread_output_holds_the_writer_back) {
    std::size_t const part = Control_stream::MAX_PENDING / 4 + 1;
    unsigned ran = 0;
    Control_stream stream{[&](std::string_view, std::ostream &out) {
                              out << std::string(part - 1, static_cast<char>('a' + ran % 26))
                                  << '\n';
                              ++ran;
                          },
                          std::cerr};
    EXPECT_EQ(stream.write("big\nbig\nbig\nbig\nbig\n").count, 16u);
    EXPECT_EQ(ran, 4u);
    EXPECT_TRUE(stream.full());
    for (std::string_view const bytes : {"big\n", "b", "bogus\n"}) {
        Control_stream::Written const w = stream.write(bytes);
        EXPECT_EQ(w.error, EAGAIN) << bytes;
        EXPECT_EQ(w.count, 0u) << bytes;
    }
    EXPECT_EQ(ran, 4u);
    std::string got = stream.read(part);
    EXPECT_FALSE(stream.full());
    EXPECT_EQ(stream.write("big\n").count, 4u);
    EXPECT_EQ(ran, 5u);
    while (stream.pending())
        got += stream.read(4096);
    ASSERT_EQ(got.size(), 5 * part);
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_EQ(got.substr(i * part, part), std::string(part - 1, 'a' + i) + '\n') << i;
}

/* A conversation that cannot read keeps nothing of what its lines print, refusals included. */
TEST(Control_file, a_writer_alone_keeps_no_output) {
    unsigned ran = 0;
    std::ostringstream log;
    Control_stream stream{[&](std::string_view line, std::ostream &out) {
                              if (line == "bogus")
                                  throw Usage_error("unknown command");
                              out << std::string(Control_stream::MAX_PENDING / 2, 'x') << '\n';
                              ++ran;
                          },
                          log, false};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(stream.write("big\n").count, 4u);
    EXPECT_EQ(ran, 8u);
    EXPECT_EQ(stream.write("bogus\n").error, EINVAL);
    EXPECT_EQ(log.str(), "vfs-host: .control: refused \"bogus\": unknown command\n");
    EXPECT_FALSE(stream.pending());
    EXPECT_EQ(stream.read(100), "");
}

// An unfinished line is accepted and held, so its write reports success; flush is where it runs
// and where its refusal can still be reported. A second flush finds nothing held and must not run
// the line again.
TEST(Control_file, the_last_line_runs_at_flush_without_a_line_end) {
    Control_fixture f;
    EXPECT_EQ(f.stream.write("a\nb").count, 3u);
    EXPECT_EQ(f.ran, std::vector<std::string>{"a"});
    EXPECT_EQ(f.stream.flush(), 0);
    EXPECT_EQ(f.ran, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(f.stream.flush(), 0);
    EXPECT_EQ(f.ran.size(), 2u);

    EXPECT_EQ(f.stream.write("bogus").count, 5u);
    EXPECT_EQ(f.stream.flush(), EINVAL);
    EXPECT_NE(f.log.str().find("vfs-host: .control: refused \"bogus\": unknown command"),
              std::string::npos)
        << f.log.str();
}

/*
 * Each line prints to a stream as fresh as a new one: what an earlier line
 * left set (base, fill, width, precision, a failed state) does not carry
 * over, and a line run while another runs keeps its own text.
 */
TEST(Control_file, every_line_prints_to_a_fresh_stream) {
    // The runner needs the stream it belongs to, which does not exist yet when the lambda is made.
    // The pointer is captured by reference and set before the first write, which is the first time
    // the runner is called.
    Control_stream *self = nullptr;
    Control_stream stream{[&self](std::string_view line, std::ostream &out) {
                              if (line == "set") {
                                  // Each setting would be visible in the next line if it carried
                                  // over: 255 would print as 00ff and 3.14159 as 3.1, and with the
                                  // failed state nothing would print at all.
                                  out << std::hex << std::setfill('0') << std::setprecision(2)
                                      << std::setw(4);
                                  out.setstate(std::ios_base::failbit);
                              } else if (line == "outer") {
                                  out << "outer begins\n";
                                  // Writes to the stream from inside a running line. The nested
                                  // line must be taken whole, 6 bytes with its line end, before
                                  // the outer one goes on.
                                  EXPECT_EQ(self->write("inner\n").count, 6u);
                                  out << "outer ends\n";
                              } else {
                                  out << 255 << ' ' << 3.14159 << ' ' << line << '\n';
                              }
                          },
                          std::cerr};
    self = &stream;
    EXPECT_EQ(stream.write("set\nplain\n").count, 10u);
    EXPECT_EQ(stream.read(100), "255 3.14159 plain\n");
    EXPECT_EQ(stream.write("outer\nafter\n").count, 12u);
    // A line's text joins the pending output when the line ends. "inner" ends first, so its text
    // stands before both parts of "outer", which stay together.
    EXPECT_EQ(stream.read(100), "255 3.14159 inner\nouter begins\nouter ends\n255 3.14159 after\n");
}

TEST(Node_table, ids_are_stable_and_distinct) {
    using K = Node_table::Kind;
    // The node given at construction is the root and takes id 1; further nodes get the next free
    // number when they are first asked for.
    Node_table t({K::PLUGIN, 0, "/"});
    ASSERT_NE(t.node(1), nullptr);
    EXPECT_EQ(*t.node(1), (Node_table::Node{K::PLUGIN, 0, "/"}));
    EXPECT_EQ(t.id_of({K::PLUGIN, 0, "/"}), 1u);

    std::uint64_t const file = t.id_of({K::PLUGIN, 0, "/libusb"});
    // The path is the same as that of the node before, but the mount differs, and that makes it
    // another node with an id of its own.
    std::uint64_t const other_mount = t.id_of({K::PLUGIN, 1, "/libusb"});
    std::uint64_t const control = t.id_of({K::CONTROL, 0, ""});
    EXPECT_EQ(file, 2u);
    EXPECT_EQ(other_mount, 3u);
    EXPECT_EQ(control, 4u);
    EXPECT_EQ(t.id_of({K::PLUGIN, 0, "/libusb"}), file);
    EXPECT_EQ(t.node(other_mount)->mount, 1u);
    EXPECT_EQ(t.node(0), nullptr);
    // 0 is no id, and 5 is the first one not yet given out; both are looked up without creating
    // anything.
    EXPECT_EQ(t.node(5), nullptr);
}

TEST(Node_table, child_path_joins_once) {
    struct Case {
        char const *parent;
        char const *name;
        char const *path;
    };
    // The root already ends in a slash, so "/" and "libusb" make "/libusb" and not "//libusb";
    // other parents get one slash added.
    Case const cases[]{
        {"/", "libusb", "/libusb"}, {"/dir", "x", "/dir/x"}, {"/a/b", "c", "/a/b/c"}};
    for (Case const &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(child_path(c.parent, c.name), c.path);
    }
}

/* Starts `open` on `fs`, or has it wait; whether it started. */
bool start(Open_queue<int> &q, std::size_t fs, int open) {
    // A successful try_start takes a place and the file system's turn, which stay taken until
    // finished(fs) is called.
    if (q.try_start(fs))
        return true;
    q.wait(fs, open);
    return false;
}

/* Takes every turn there is now; returns the opens in the order they got it. */
std::vector<int> turns(Open_queue<int> &q) {
    // next() does more than report: the open it returns counts as running from then on. The loop
    // therefore ends when no room is left or no waiting open may run, not just when the queue is
    // empty.
    std::vector<int> got;
    while (std::optional<std::pair<std::size_t, int>> t = q.next())
        got.push_back(t->second);
    return got;
}

/* One file system: one open runs, the others wait and run in arrival order. */
TEST(Open_queue, one_file_system_takes_turns_in_order) {
    Open_queue<int> q(1);
    EXPECT_TRUE(start(q, 0, 1));
    EXPECT_FALSE(start(q, 0, 2));
    EXPECT_FALSE(start(q, 0, 3));
    EXPECT_EQ(turns(q), std::vector<int>{});
    q.finished(0);
    EXPECT_EQ(turns(q), std::vector<int>{2});
    // Open 2 is running and 3 still waits, so 4 goes behind 3 and gets its turn after it.
    EXPECT_FALSE(start(q, 0, 4));
    q.finished(0);
    EXPECT_EQ(turns(q), std::vector<int>{3});
    q.finished(0);
    EXPECT_EQ(turns(q), std::vector<int>{4});
    q.finished(0);
    EXPECT_EQ(q.running(), 0u);
    // With nothing running or waiting, an open starts at once again, without passing through the
    // queue.
    EXPECT_TRUE(start(q, 0, 5));
}

/* However many file systems, at most MAX_RUNNING opens run; the rest wait in arrival order. */
TEST(Open_queue, bounds_the_opens_running_at_once) {
    std::size_t const max = Open_queue<int>::MAX_RUNNING;
    // A third of the opens fills every place and the other two thirds wait. Each has a file system
    // of its own, so the bound on running opens is all that holds them back.
    std::size_t const file_systems = 3 * max;
    Open_queue<int> q(file_systems);
    for (std::size_t fs = 0; fs < file_systems; ++fs)
        EXPECT_EQ(start(q, fs, static_cast<int>(fs)), fs < max) << fs;
    EXPECT_EQ(q.running(), max);
    EXPECT_EQ(turns(q), std::vector<int>{});
    /* The innermost returns first, as nested opens do; each return gives one turn. */
    std::vector<int> order;
    // Used as a stack: the open that started last is at the back and finishes first.
    std::vector<std::size_t> running;
    for (std::size_t fs = 0; fs < max; ++fs)
        running.push_back(fs);
    // Every round frees one place and asks for one turn; the second next() must find no room
    // again, or nobody waiting. Once the waiting opens are used up the stack only shrinks, so the
    // loop ends after 3 * max rounds.
    while (!running.empty()) {
        q.finished(running.back());
        running.pop_back();
        std::optional<std::pair<std::size_t, int>> const t = q.next();
        EXPECT_EQ(q.next(), std::nullopt);
        if (t) {
            order.push_back(t->second);
            running.push_back(t->first);
        }
        EXPECT_LE(q.running(), max);
    }
    // Although the opens finish in reverse, the turns must come in arrival order, from max to 3 *
    // max - 1.
    std::vector<int> expected;
    for (std::size_t fs = max; fs < file_systems; ++fs)
        expected.push_back(static_cast<int>(fs));
    EXPECT_EQ(order, expected);
}

/* A turn passes over opens whose file system runs one, to the first that may run. */
TEST(Open_queue, a_turn_skips_a_busy_file_system) {
    // One file system more than may run at once, so that the last one waits for room while its own
    // turn is free.
    Open_queue<int> q(Open_queue<int>::MAX_RUNNING + 1);
    for (std::size_t fs = 0; fs < Open_queue<int>::MAX_RUNNING; ++fs)
        ASSERT_TRUE(start(q, fs, 0));
    EXPECT_FALSE(start(q, 0, 10));                            /* its file system runs one */
    EXPECT_FALSE(start(q, Open_queue<int>::MAX_RUNNING, 11)); /* no room */
    EXPECT_FALSE(start(q, 0, 12));
    // Frees a place but not file system 0, so 10, the first in the queue, is passed over and 11
    // runs.
    q.finished(1);
    EXPECT_EQ(turns(q), std::vector<int>{11});
    q.finished(0);
    // Open 10 takes file system 0 again, so 12 stays in the queue although it has waited as long
    // as it could.
    EXPECT_EQ(turns(q), std::vector<int>{10});
    q.finished(0);
    EXPECT_EQ(turns(q), std::vector<int>{12});
}

/* Removed opens (interrupted ones) never get a turn; the others keep their order. */
TEST(Open_queue, removed_opens_get_no_turn) {
    Open_queue<int> q(2);
    ASSERT_TRUE(start(q, 0, 1));
    ASSERT_TRUE(start(q, 1, 2));
    for (int open : {3, 4, 5})
        EXPECT_FALSE(start(q, 0, open));
    EXPECT_FALSE(start(q, 1, 6));
    int found = 0;
    // The predicate notes each open it is shown and accepts 4. That found is 4 afterwards, and not
    // 5 or 6, shows that the search stops at the first match.
    q.find([&](int open) { return (found = open) == 4; });
    EXPECT_EQ(found, 4);
    // 3 is the next in line for file system 0 and 6 the only one waiting for file system 1. So
    // finished(1) yields no turn, and finished(0) yields 4.
    q.remove_if([](int open) { return open == 3 || open == 6; });
    q.finished(1);
    EXPECT_EQ(turns(q), std::vector<int>{});
    q.finished(0);
    EXPECT_EQ(turns(q), std::vector<int>{4});
    // Takes out 5, the last one waiting. Open 4 has had its turn and still needs its finished()
    // before running() is back to 0.
    q.remove_if([](int) { return true; });
    q.finished(0);
    EXPECT_EQ(turns(q), std::vector<int>{});
    EXPECT_EQ(q.running(), 0u);
}

/* The mount's own nodes: what each name is, their listing and their attributes. */
TEST(Mount_nodes, names_lists_and_describes_its_own_nodes) {
    using K = Node_table::Kind;
    // The arguments are the number of file systems, whether the mount supplies .control itself,
    // and the time its nodes show.
    Mount_nodes const one(1, true, 7), taken(1, false, 7), several(2, true, 7);
    // A single file system is the mount's root itself; with several, the root is a directory of
    // the mount's own that holds fs0, fs1 and so on.
    EXPECT_EQ(one.root(), (Node_table::Node{K::PLUGIN, 0, "/"}));
    EXPECT_EQ(several.root(), (Node_table::Node{K::MOUNTS_ROOT, 0, ""}));
    EXPECT_EQ(one.child(one.root(), ".control"), (Node_table::Node{K::CONTROL, 0, ""}));
    // Without a control file of the mount's own, the name goes to the plug-in as an ordinary path.
    // The same holds for .control below the root.
    EXPECT_EQ(taken.child(taken.root(), ".control"), (Node_table::Node{K::PLUGIN, 0, "/.control"}));
    EXPECT_EQ(one.child({K::PLUGIN, 0, "/d"}, ".control"),
              (Node_table::Node{K::PLUGIN, 0, "/d/.control"}));
    EXPECT_EQ(several.child(several.root(), "fs1"), Mount_nodes::fs_root(1));
    // A name must be the exact spelling of an existing number: with two file systems fs2 is out of
    // range, "fs" has no number and "fs01" has a leading zero.
    for (char const *name : {"fs2", "fs", "fs01", "x"})
        EXPECT_EQ(several.child(several.root(), name), std::nullopt) << name;

    auto names = [](Mount_nodes const &m, Node_table::Node const &dir) {
        std::vector<std::string> n;
        for (std::size_t i = 0; i < m.entries(dir); ++i)
            n.push_back(m.entry(dir, i).name);
        return n;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(names(one, one.root()), (Names{".", "..", ".control"}));
    EXPECT_EQ(names(taken, taken.root()), (Names{".", ".."}));
    EXPECT_EQ(names(several, several.root()), (Names{".", "..", ".control", "fs0", "fs1"}));
    EXPECT_EQ(names(several, Mount_nodes::fs_root(1)), (Names{".", ".."}));
    // Entry 1 is "..": it leads from a file system's root up to the mount's root, and from the
    // mount's root back to itself.
    EXPECT_EQ(several.entry(Mount_nodes::fs_root(1), 1).node, several.root());
    EXPECT_EQ(one.entry(one.root(), 1).node, one.root());

    struct stat st {};
    // False means that the node is the plug-in's, so its attributes have to come from there.
    EXPECT_FALSE(one.attributes(one.root(), st));
    ASSERT_TRUE(several.attributes(several.root(), st));
    EXPECT_EQ(st.st_mode, S_IFDIR | 0555u);
    // Two links, as for any directory, and one more for each of the two file systems.
    EXPECT_EQ(st.st_nlink, 4u);
    EXPECT_EQ(st.st_mtime, 7);
    ASSERT_TRUE(one.attributes({K::CONTROL, 0, ""}, st));
    EXPECT_EQ(st.st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(st.st_uid, getuid());
}

TEST(Leak_check, reports_only_a_non_empty_heap) {
    Hosted::Heap heap;
    EXPECT_EQ(leak_report(heap), "");
    void *const block = heap.alloc(40);
    // The byte count is asked of the heap, so the test does not assume that a block of 40 bytes is
    // counted as 40.
    EXPECT_EQ(leak_report(heap), "the heap still holds " +
                                     std::to_string(heap.bytes_outstanding()) +
                                     " bytes in 1 blocks");
    heap.free(block);
    EXPECT_EQ(leak_report(heap), "");
}

/* A fresh directory with a regular file in it, removed afterwards. */
class Mount_point : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X in place, so it needs a buffer it may
        // change.
        std::string name = testing::TempDir() + "mount_point_test.XXXXXX";
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        _dir = name;
        int const fd = open(file().c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void TearDown() override {
        // The file has to go first, since rmdir refuses a directory that is not empty.
        unlink(file().c_str());
        rmdir(_dir.c_str());
    }
    std::string const &dir() const { return _dir; }
    std::string file() const { return _dir + "/file"; }

private:
    std::string _dir;
};

TEST_F(Mount_point, accepts_only_a_directory_that_is_no_mount) {
    struct Case {
        std::string path;
        char const *error; /* null: accepted */
    };
    // /proc serves as a directory that is a mount already, which holds on a Linux system with
    // /proc mounted.
    Case const cases[]{
        {dir(), nullptr},
        {dir() + "/missing", "No such file or directory"},
        {file(), "not a directory"},
        {"/proc", "already a mount"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.path);
        if (!c.error) {
            EXPECT_NO_THROW(check_mount_point(c.path));
            continue;
        }
        try {
            check_mount_point(c.path);
            // Reached when nothing was thrown. An exception of another type is not caught here and
            // fails the test through the framework.
            ADD_FAILURE() << "accepted";
        } catch (Mount_error const &e) {
            EXPECT_EQ(std::string(e.what()), "mount point " + c.path + ": " + c.error);
        }
    }
}

} // namespace

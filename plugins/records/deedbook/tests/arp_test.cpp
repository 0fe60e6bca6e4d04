/*
 * Checks a record from decoding to text: a detail code becomes an operation and settles is_dir,
 * and the text form then shows the fields that suit the operation. The tests follow one order:
 * source and names first, then the detail code, then to_text, because decoding reads the former
 * and the text is cached. The decode table runs against a real directory and a real file, the
 * other tests mostly against made-up paths. Refusals are compared by their exact message, so a
 * changed wording breaks them.
 */
#include <arpa/inet.h>

#include <cstring>

#include "arp_fixture.h"
#include "vorn/text.h"

namespace {

// How a detail code settles is_dir: k kept, 0 / 1 set, p from obj_path, r by the rename rule.
struct DecodeCase {
  std::uint32_t code;
  std::uint32_t fop;
  char dir;
};

// Codes are hexadecimal here but decimal in the record's text: 0x400A, with operation 4 and rule
// p, reads there as [fop]=4 and [sfop]=16394.
const DecodeCase kDecode[] = {
    {0x1000, 8, 'k'}, {0x1001, 1, 'k'}, {0x1002, 20, '0'}, {0x2000, 8, 'k'},  {0x2001, 1, 'k'},
    {0x2002, 3, 'k'}, {0x2003, 4, 'k'}, {0x2004, 8, 'p'},  {0x2005, 7, 'r'},  {0x3000, 1, 'p'},
    {0x3001, 8, 'p'}, {0x3002, 4, 'p'}, {0x3003, 7, 'r'},  {0x4000, 1, 'p'},  {0x4001, 1, '1'},
    {0x4002, 3, 'p'}, {0x4003, 3, '1'}, {0x4004, 2, 'k'},  {0x4005, 3, 'p'},  {0x4006, 4, '0'},
    {0x4007, 5, 'p'}, {0x4008, 8, '0'}, {0x4009, 8, '1'},  {0x400A, 4, 'p'},  {0x400B, 1, 'p'},
    {0x400C, 7, 'r'}, {0x400D, 4, 'p'}, {0x400E, 5, 'p'},  {0x400F, 4, 'p'},  {0x4010, 6, 'p'},
    {0x4011, 4, 'p'}, {0x4012, 9, '0'}, {0x4013, 10, '0'}, {0x4014, 11, '0'}, {0x4015, 12, '0'},
    {0x4016, 2, 'k'}, {0x4017, 2, 'k'}, {0x4018, 21, '0'}, {0x4019, 21, '0'}, {0x401A, 2, 'k'},
    {0x401B, 3, 'p'}, {0x401C, 8, '1'}, {0x401D, 8, '0'},  {0x401E, 22, '1'},
};

}  // namespace

class ArpDecodeTest : public ArpTest {
 protected:
  // Runs check on a record of each detail code, on a directory and on a file,
  // whose is_dir is preset to the opposite of what the file system says.
  template <class Check>
  void for_each_decode(Check check) {
    for (const auto& c : kDecode) {
      for (bool on_dir : {true, false}) {
        // Lives until the end of the iteration, so a failed expectation inside check names its
        // code and its kind of path.
        SCOPED_TRACE(::testing::Message()
                     << "code " << std::hex << c.code << (on_dir ? " on a directory" : " on a file"));
        auto r = make();
        const std::wstring& path = on_dir ? dir : file;
        r->set_obj_path(path);
        // Rename codes are refused without a new name. Using the same path for both names gives
        // the rename rule one answer whichever name it looks at.
        r->set_obj_path_new(path);
        // The opposite preset keeps the rules apart: on the directory a kept flag stays 0 while a
        // path lookup gives 1. With a matching preset both would give 1 and a mix-up would pass.
        const std::uint8_t preset = on_dir ? 0 : 1;
        r->set_is_dir(preset);
        // Decoding is left to check and must come last, since it reads the source, the names and
        // the preset flag.
        check(c, on_dir, preset, r);
      }
    }
  }
};

// Decodes with the file system as the only judge, so rules p and r both expect what the path
// really is.
TEST_F(ArpDecodeTest, DetailCodesGiveTheirOperationAndSettleIsDir) {
  for_each_decode([](const DecodeCase& c, bool on_dir, std::uint8_t preset, const auto& r) {
    r->set_sfop(c.code);
    // For 0x4006, rule 0, the flag becomes 0 even on the directory; for 0x1000, rule k, it stays
    // at the preset, 0 on the directory and 1 on the file.
    std::uint8_t dir_bit = c.dir == 'k' ? preset : c.dir == '0' ? 0 : c.dir == '1' ? 1 : on_dir;
    EXPECT_EQ(r->get_is_dir(), dir_bit);
    // A cleanup on a directory counts as its creation.
    std::uint32_t fop = c.code == ARP_OP_KD_CLEANUP && on_dir ? ARP_FOP_CREATE : c.fop;
    EXPECT_EQ(r->get_fop(), fop);
    // The expected operation is used here, not the table's, so a cleanup turned into a creation
    // must not count as a read.
    EXPECT_EQ(r->is_read(), fop == ARP_FOP_OPEN_NOT_FOUND || fop == ARP_FOP_READ);
  });
}

// A caller's answer stands in for the path rule's question only.
TEST_F(ArpDecodeTest, KnownDirectoryAnswerReplacesOnlyThePathRule) {
  for_each_decode([](const DecodeCase& c, bool on_dir, std::uint8_t preset, const auto& r) {
    r->set_sfop_known_dir(c.code, on_dir ? 0 : 1);  // the opposite of what the file system says
    // On the directory the caller answers 0: rule p takes that 0, while rule r still finds 1 in
    // the file system. On the file the values are reversed.
    const std::uint8_t dir_bit = c.dir == 'k'   ? preset
                                 : c.dir == '0' ? 0
                                 : c.dir == '1' ? 1
                                 : c.dir == 'p' ? !on_dir
                                                : on_dir;
    EXPECT_EQ(r->get_is_dir(), dir_bit);
    // The cleanup exception follows the flag as decoding settled it, so it is tested with dir_bit
    // and not with on_dir.
    EXPECT_EQ(r->get_fop(), c.code == ARP_OP_KD_CLEANUP && dir_bit ? ARP_FOP_CREATE : c.fop);
  });
  // Knowing the directory answer does not lift the need for a source; the refusal is the same as
  // that of set_sfop.
  auto no_source = book->new_arp(false);
  no_source->set_obj_path(file);
  EXPECT_EQ(error_of([&] { no_source->set_sfop_known_dir(ARP_OP_DM_ADDED, 0); }),
            "[arpi,sfd] Bad logic! AS MUST set first!");
}

// The rule asks the new name first, then the old one, and leaves the flag alone when neither
// exists. Each half uses the rename code of a different producer.
TEST_F(ArpTest, RenameRuleFallsBackToTheOldNameAndThenToTheProducersValue) {
  auto r = make();
  r->set_obj_path(dir);
  // This name is not created, so the 1 expected below can only come from the old name, which is a
  // real directory.
  r->set_obj_path_new(dir + L"-gone");
  r->set_sfop(ARP_OP_DM_RENAMED);
  EXPECT_EQ(r->get_is_dir(), 1);

  auto both_gone = make();
  both_gone->set_obj_path(dir + L"-a");
  both_gone->set_obj_path_new(dir + L"-b");
  // Stands for the producer's own value. It has to be set before the code, because decoding
  // decides whether it survives.
  both_gone->set_is_dir(1);
  both_gone->set_sfop(ARP_OP_KD_RENAME);
  EXPECT_EQ(both_gone->get_is_dir(), 1);
}

// Each refusal uses its own record, and the expectations after it show which fields the failed
// decode has already changed.
TEST_F(ArpTest, DecodeRefusals) {
  // Built directly from the factory, since make would set a source.
  auto no_source = book->new_arp(false);
  no_source->set_obj_path(file);
  EXPECT_EQ(error_of([&] { no_source->set_sfop(ARP_OP_DM_ADDED); }),
            "[arpi,sfd] Bad logic! AS MUST set first!");
  EXPECT_EQ(no_source->get_fop(), ARP_FOP_UNDEFINED);

  // The refused code stays as sfop, the operation keeps its old value.
  auto unknown = make();
  // A valid decode first, so that there is an operation to be kept when the next code is refused.
  unknown->set_sfop(ARP_OP_KD_WRITE);
  EXPECT_EQ(error_of([&] { unknown->set_sfop(0x5000); }), "[arpi,sfd] Unknown fop detail! val=20480");
  EXPECT_EQ(unknown->get_fop(), ARP_FOP_WRITE_CONTENT);
  EXPECT_EQ(unknown->to_text(), " [fop]=4(WRITE CONTENT) [sfop]=20480 [source]=Kernel-Driver");

  // The path exists, yet a rename is still refused, because the new name is required before the
  // rule looks at the file system.
  auto rename = make();
  rename->set_obj_path(file);
  EXPECT_EQ(error_of([&] { rename->set_sfop(ARP_OP_DM_RENAMED); }),
            "[arpi,sfd] Bad logic,obj_path_new MUST set first!");

  auto no_path = make();
  no_path->set_is_dir(1);
  // The operation and the code are stored before the missing path is noticed, so the message
  // already shows 4 and 16394 (0x400A).
  EXPECT_EQ(error_of([&] { no_path->set_sfop(ARP_OP_KD_SET_END_OF_FILE); }),
            "[arpi,sfd] Bad logic,obj_path MUST set first! [info]= [fop]=4(WRITE CONTENT) [sfop]=16394 "
            "[source]=Kernel-Driver");
  // The refused lookup leaves the flag as the producer set it.
  EXPECT_EQ(no_path->get_is_dir(), 1);
}

// Source 11 is past the last named one and gives an empty text, not a refusal.
TEST_F(ArpTest, SourceTexts) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "<NOT DEFINED>"},   {1, "Kernel-Driver"},
      {2, "Dir-Monitor"},     {3, "Simulate-Sub-Obj-Remove"},
      {4, "Scan-Dir-AO-Obj"}, {5, "Scan-Dir-Patch-Lost"},
      {6, "Fix-Different"},   {7, "Fix-Rename"},
      {8, "ZRP-In-Web"},      {9, "Template"},
      {10, "Simulate-CS-OP"}, {11, ""},
  };
  // No code is decoded, so operation and detail code are still 0 and only the source text varies.
  for (auto& [source, text] : cases)
    EXPECT_EQ(make(source)->to_text(), std::string(" [fop]=0(UNDEFINED) [sfop]=0 [source]=") + text);
}

TEST_F(ArpTest, OperationTexts) {
  // The position is the operation number: entry 4 is the WRITE CONTENT printed as [fop]=4. An
  // entry inserted in the middle would shift those after it.
  const char* texts[] = {"UNDEFINED",
                         "CREATE",
                         "OPEN NOT FOUND",
                         "READ",
                         "WRITE CONTENT",
                         "WRITE ATTRIB",
                         "WRITE SECURITY ATTRIB",
                         "RENAME",
                         "REMOVE",
                         "HACK MASTER DRIVER",
                         "HACK MASTER PROCESS",
                         "HACK MASTER THREAD",
                         "HACK MASTER REGISTRY",
                         "SYSTEM SHUTDOWN or RESTART",
                         "SYSTEM SHUTDOWN",
                         "SYSTEM RESTART",
                         "SYSTEM HALT",
                         "SYSTEM POWER OFF",
                         "PARENT RENAME",
                         "PARENT REMOVE",
                         "SOCKET LISTEN",
                         "PROCESS MONITOR",
                         "CHANGE DRIVE LETTER"};
  auto r = make();
  // fop_text describes the number passed in, not the record's own operation, so one undecoded
  // record serves for the whole list.
  for (std::uint32_t fop = 0; fop < std::size(texts); ++fop) EXPECT_EQ(r->fop_text(fop), texts[fop]);
  EXPECT_EQ(r->fop_text(99), "Unknown");
}

TEST_F(ArpTest, CreateShowsDesiredAccessAndOptionsOnlyOnWindowsAndOnlyWhenGiven) {
  auto r = make();
  // Printed in decimal below: 0x120089 is 1179785. On the default platform of the fake it is
  // stored but not shown.
  r->set_desired_access(0x120089);
  EXPECT_EQ(r->fop_text(ARP_FOP_CREATE), "CREATE");
  utility->is_windows = true;
  EXPECT_EQ(r->fop_text(ARP_FOP_CREATE), "CREATE,Desired Access:1179785");
  r->set_desired_options(96);
  EXPECT_EQ(r->fop_text(ARP_FOP_CREATE), "CREATE,Desired Access:1179785,Desired Options:96");
  // This value means absent, so the part vanishes from the text together with its label instead of
  // being printed as a number.
  r->set_desired_access(ARP_NOT_GIVEN);
  EXPECT_EQ(r->fop_text(ARP_FOP_CREATE), "CREATE,Desired Options:96");
  // The options are still set and the platform is still Windows; the operation alone keeps them
  // out.
  EXPECT_EQ(r->fop_text(ARP_FOP_READ), "READ");
}

namespace {

// One text form: fill prepares a fresh kernel-driver record while windows selects the platform the
// fake reports, and text is the complete expected result.
struct TextCase {
  const char* name;
  bool windows;
  std::function<void(CARP&)> fill;
  std::string text;
};

// Fills a process record, where obj_path holds the program and obj_path_new its command line. The
// same full set of fields is used for start and exit, on both platforms, so the expected texts
// show which fields each form leaves out.
void process(CARP& r, std::uint32_t code) {
  r.set_obj_path(L"/bin/x");
  r.set_obj_path_new(L"x -a");
  r.set_pid(7);
  r.set_ppid(3);
  // Equal to the parent on purpose: the Windows text names the creator only when it differs from
  // the parent.
  r.set_creator_pid(3);
  r.set_creator_tid(9);
  r.set_exit_code(-1);
  r.set_exit_signal(9);
  r.set_sfop(code);
}

}  // namespace

TEST_F(ArpTest, TextForm) {
  const TextCase cases[] = {
      {"kernel write", false,
       [](CARP& r) {
         // The two paths come out in a fixed order, obj_path before src_process, whatever the
         // order of the setters.
         r.set_obj_path(L"/w/a.txt");
         r.set_src_process(L"/bin/sh");
         r.set_sfop(ARP_OP_KD_WRITE);
       },
       " [fop]=4(WRITE CONTENT) [sfop]=16390 [source]=Kernel-Driver [obj_path]=/w/a.txt "
       "[src_process]=/bin/sh"},
      {"rename with hash and context", false,
       [](CARP& r) {
         r.set_source(ARP_SRC_DIR_MONITOR);
         r.set_obj_path(L"/w/a");
         r.set_obj_path_new(L"/w/b");
         r.set_correct_hash("abc");
         r.set_context(std::make_shared<vorn::testing::FakeContext>(" [ctx]"));
         // Decoded last, since a rename needs both the source and the new name.
         r.set_sfop(ARP_OP_DM_RENAMED);
       },
       " [fop]=7(RENAME) [sfop]=12291 [source]=Dir-Monitor [correct_hash]=abc [obj_path]=/w/a "
       "[obj_path_new]=/w/b "
       "[ctx]"},
      {"socket on IPv4", false,
       [](CARP& r) {
         std::uint8_t octets[] = {192, 168, 1, 20};
         std::uint32_t v4;
         std::memcpy(&v4, octets, 4);
         r.set_socket_ipv4(v4);
         r.set_socket_port(8080);
         r.set_sfop(ARP_OP_SOCKET_LISTEN);
       },
       " [fop]=20(SOCKET LISTEN) [sfop]=4098 [source]=Kernel-Driver [socket_addr]=192.168.1.20 "
       "[socket_port]=8080"},
      {"socket on IPv6", false,
       [](CARP& r) {
         // The bytes not listed are zero, and with the last one set to 1 the address is shortened
         // to 2001:db8::1.
         std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
         v6[15] = 1;
         r.set_socket_ipv6(v6, 16);
         // Selects which address is printed; the IPv4 case above leaves it unset.
         r.set_socket_is_ipv6(1);
         r.set_socket_port(443);
         r.set_sfop(ARP_OP_SOCKET_LISTEN);
       },
       " [fop]=20(SOCKET LISTEN) [sfop]=4098 [source]=Kernel-Driver [socket_addr]=2001:db8::1 "
       "[socket_port]=443"},
      {"process start", false, [](CARP& r) { process(r, ARP_OP_KD_PROCESS_CREATE); },
       " [pmop]=16408 [Process Create] [PID]=7 [PPID]=3 [process]=/bin/x [command line]=x -a"},
      {"process start without parent", false,
       [](CARP& r) {
         process(r, ARP_OP_KD_PROCESS_CREATE);
         // A parent of 0 counts as not known and drops [PPID]. Setting it after decoding is fine
         // here, as the text has not been built yet.
         r.set_ppid(0);
       },
       " [pmop]=16408 [Process Create] [PID]=7 [process]=/bin/x [command line]=x -a"},
      {"process start on Windows, creator is the parent", true,
       [](CARP& r) { process(r, ARP_OP_KD_PROCESS_CREATE); },
       " [pmop]=16408 [Process Create] [PID]=7 [PPID]=3 [Creator TID]=9 [process]=/bin/x [command line]=x "
       "-a"},
      {"process start on Windows, another creator", true,
       [](CARP& r) {
         process(r, ARP_OP_KD_PROCESS_CREATE);
         // Creator 5 differs from parent 3, so [Creator PID] appears, unlike in the case before.
         r.set_creator_pid(5);
       },
       " [pmop]=16408 [Process Create] [PID]=7 [PPID]=3 [Creator PID]=5 [Creator TID]=9 [process]=/bin/x "
       "[command line]=x -a"},
      {"process exit", false, [](CARP& r) { process(r, ARP_OP_KD_PROCESS_EXIT); },
       " [pmop]=16409 [Process Exit] [Exit Code]=-1 [Exit Signal]=9 [process]=/bin/x [command line]=x -a"},
      {"process exit on Windows", true, [](CARP& r) { process(r, ARP_OP_KD_PROCESS_EXIT); },
       " [pmop]=16409 [Process Exit] [process]=/bin/x [command line]=x -a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by the whole loop, so the platform must be set for each case or it would
    // carry over from the one before.
    utility->is_windows = c.windows;
    auto r = make();
    c.fill(*r);
    EXPECT_EQ(r->to_text(), c.text);
  }
}

TEST_F(ArpTest, FixedTextsGoThroughTheLocaleExceptTheProcessNumbers) {
  // The prefix marks each piece that passes through the locale, so a missing T: in an expected
  // text means a fixed string.
  locale->prefix = "T:";
  auto pm = make();
  pm->set_obj_path(L"/bin/x");
  pm->set_pid(7);
  pm->set_sfop(ARP_OP_KD_PROCESS_EXIT);
  // The exit numbers are appended with no prefix of their own, while [process] after them has one
  // again.
  EXPECT_EQ(pm->to_text(),
            "T: [pmop]=16409T: [Process Exit] [Exit Code]=0 [Exit Signal]=0T: [process]=/bin/x");

  auto w = make();
  w->set_sfop(ARP_OP_KD_WRITE);
  EXPECT_EQ(w->to_text(), "T: [fop]=4(T:WRITE CONTENT)T: [sfop]=16390T: [source]=T:Kernel-Driver");
  // Both the message and the operation name inside it are translated, hence two prefixes.
  EXPECT_EQ(error_of([&] { w->rename_to_create(); }), "T:[arpi,mrac] Bad logic! [src fop]=T:WRITE CONTENT");
  // The length is refused before the null address matters, and this message stays untranslated.
  EXPECT_EQ(error_of([&] { w->set_socket_ipv6(nullptr, 4); }), "[arpi,ssi6a] bad address length!");
}

TEST_F(ArpTest, TextIsCachedUntilAClearingOperation) {
  auto r = make();
  r->set_obj_path(L"/w/a");
  r->set_sfop(ARP_OP_KD_WRITE);
  std::string first = r->to_text();
  r->set_source(ARP_SRC_FIX_DIFFERENT);  // a plain store
  EXPECT_EQ(r->to_text(), first);
  // Clearing the cache also brings out the earlier plain store, so the new text shows both the
  // hash and Fix-Different.
  r->set_correct_hash("h");
  EXPECT_EQ(r->to_text(),
            " [fop]=4(WRITE CONTENT) [sfop]=16390 [source]=Fix-Different [correct_hash]=h [obj_path]=/w/a");
}

TEST_F(ArpTest, DurationLeadsTheTextAndIsRefreshedOnEveryRequest) {
  // Durations are off in the fake configuration, which gives an empty text instead of a zero.
  auto off = make();
  EXPECT_EQ(off->duration_text(), "");

  // Switched on before the next record is made, so its whole life is measured.
  cfg->duration_on = true;
  auto r = make();
  r->set_obj_path(L"/w/a");
  r->set_sfop(ARP_OP_KD_WRITE);
  const std::string rest = " [fop]=4(WRITE CONTENT) [sfop]=16390 [source]=Kernel-Driver [obj_path]=/w/a";
  EXPECT_EQ(r->to_text(), "[duration]= 0(\xCE\xBCs)" + rest);
  // The fake clock moves only when told to: 5 milliseconds show as 5000 microseconds. The second
  // to_text must renew the number although the rest is cached.
  utility->clock->advance(std::chrono::milliseconds(5));
  EXPECT_EQ(r->to_text(), "[duration]= 5000(\xCE\xBCs)" + rest);
  EXPECT_EQ(r->duration_text(), "[duration]= 5000(\xCE\xBCs)");
}

TEST_F(ArpTest, RenameConversions) {
  // Gives each conversion a rename of its own, because a conversion changes the record in place.
  auto rename = [&] {
    auto r = make(ARP_SRC_DIR_MONITOR);
    r->set_obj_path(L"/w/A");
    r->set_obj_path_new(L"/w/B");
    // The two names are not created by the test, so the rename rule falls back to this value and
    // the conversions can be seen to keep it.
    r->set_is_dir(1);
    r->set_sfop(ARP_OP_DM_RENAMED);
    return r;
  };
  auto create = rename();
  // The new name moves into obj_path and its old place is emptied; the detail code becomes 4097
  // (0x1001), whose rule keeps is_dir.
  create->rename_to_create();
  EXPECT_EQ(create->get_obj_path_w(), L"/w/B");
  EXPECT_EQ(create->get_obj_path_new(), "");
  EXPECT_EQ(create->get_is_dir(), 1);
  EXPECT_EQ(create->to_text(), " [fop]=1(CREATE) [sfop]=4097 [source]=Dir-Monitor [obj_path]=/w/B");

  auto remove = rename();
  // Here the old name stays and the new one is dropped, with detail code 4096 (0x1000).
  remove->rename_to_remove();
  EXPECT_EQ(remove->to_text(), " [fop]=8(REMOVE) [sfop]=4096 [source]=Dir-Monitor [obj_path]=/w/A");
  EXPECT_EQ(remove->get_is_dir(), 1);

  // make_remove needs no rename and keeps the detail code.
  auto made = rename();
  // The operation becomes 8 as above, but the code stays at the rename's 12291.
  made->make_remove();
  EXPECT_EQ(made->to_text(), " [fop]=8(REMOVE) [sfop]=12291 [source]=Dir-Monitor [obj_path]=/w/A");

  // The record is a removal by now, so both conversions refuse it, each with its own tag in the
  // message.
  EXPECT_EQ(error_of([&] { remove->rename_to_remove(); }), "[arpi,mrad] Bad logic! [src fop]=REMOVE");
  EXPECT_EQ(error_of([&] { remove->rename_to_create(); }), "[arpi,mrac] Bad logic! [src fop]=REMOVE");
}

TEST_F(ArpTest, Ipv6AddressIsCopiedInAndOut) {
  auto r = make();
  std::uint8_t v6[16];
  // Sixteen different values, so a shifted or partly copied address would be noticed.
  for (int i = 0; i < 16; ++i) v6[i] = static_cast<std::uint8_t>(i + 1);
  r->set_socket_ipv6(v6, 16);
  std::uint8_t other[4] = {9, 9, 9, 9};
  // The refused call must leave the stored address as it was; the comparison at the end relies on
  // that.
  EXPECT_EQ(error_of([&] { r->set_socket_ipv6(other, 4); }), "[arpi,ssi6a] bad address length!");
  std::shared_ptr<CBuf> out;
  // The getter fills the caller's pointer and returns a reference to that same pointer.
  EXPECT_EQ(&r->get_socket_ipv6(out), &out);
  // Stops the test on a wrong size, because the comparison reads 16 bytes.
  ASSERT_EQ(out->cbuf_size(), 16u);
  EXPECT_EQ(std::memcmp(out->cbuf_data(), v6, 16), 0);
}

TEST_F(ArpTest, OwnRecordsCarryTheProductsProcessAndContext) {
  cfg->own_context = std::make_shared<vorn::testing::FakeContext>(" [own]");
  auto own = book->new_arp(true);
  EXPECT_EQ(own->get_src_process_w(), cfg->main_exe_path);
  // Only the wide form is filled in for an own record; the narrow getter stays empty.
  EXPECT_EQ(own->get_src_process(), "");
  EXPECT_EQ(own->get_context(), cfg->own_context);

  auto observed = book->new_arp(false);
  EXPECT_EQ(observed->get_src_process_w(), L"");
  // An observed record also has a context from the start, but not the product's.
  ASSERT_TRUE(observed->get_context());
  EXPECT_NE(observed->get_context(), cfg->own_context);
}

TEST_F(ArpTest, PathRelations) {
  auto r = make();
  r->set_obj_path(L"/w/site");
  EXPECT_TRUE(r->obj_path_is_under(L"/w"));
  EXPECT_FALSE(r->obj_path_is_under(L"/w/site/img"));
  EXPECT_TRUE(r->obj_path_is_parent_of(L"/w/site/img"));
  // The name begins with /w/site as plain text, yet is no child of it: the relation goes by whole
  // path components.
  EXPECT_FALSE(r->obj_path_is_parent_of(L"/w/sitemap"));
}

TEST_F(ArpTest, RecordNeedsTheLocale) {
  // The factory exists already, so the refusal comes from making the record and not from the
  // factory's construction.
  registry->set_locale(nullptr);
  EXPECT_EQ(error_of([&] { book->new_arp(false); }), "[arpi]bad locale init!");
}

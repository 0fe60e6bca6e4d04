/*
 * Tests the factory: deriving a creation record from a rename, and publishing the factory through
 * the plug-in. The derived record takes the new name and the rename's origin and is then decoded
 * as a creation, so decoding refusals surface here too. The rename itself must stay unchanged.
 */
#include "arp_fixture.h"
#include "vorn/text.h"

TEST_F(ArpTest, CreateFromRenameTakesTheNewNameAndTheRenamesOrigin) {
  auto context = std::make_shared<vorn::testing::FakeContext>(" [ctx]");
  auto rename = make(ARP_SRC_DIR_MONITOR);
  rename->set_pos(ARP_POS_RING3);
  rename->set_context(context);
  rename->set_src_process(L"/bin/mv");
  // Only the new name exists, as a real directory, which makes is_dir 1.
  rename->set_obj_path(dir + L"-old");
  rename->set_obj_path_new(dir);
  rename->set_correct_hash("h");
  // Neither this pid nor the hash above may reach the creation: its pid is 0 and its text shows no
  // hash.
  rename->set_pid(5);
  rename->set_sfop(ARP_OP_DM_RENAMED);
  // Taken beforehand, to be compared once the creation has been made.
  const std::string rename_text = rename->to_text();

  auto create = book->new_create_from_rename(rename);
  EXPECT_EQ(create->get_obj_path_w(), dir);
  EXPECT_EQ(create->get_obj_path_new_w(), L"");
  EXPECT_EQ(create->get_is_dir(), 1);
  EXPECT_EQ(create->get_fop(), ARP_FOP_CREATE);
  EXPECT_EQ(create->get_pos(), ARP_POS_RING3);
  EXPECT_EQ(create->get_context(), rename->get_context());
  EXPECT_EQ(create->get_pid(), 0u);
  EXPECT_EQ(create->to_text(), " [fop]=1(CREATE) [sfop]=4097 [source]=Dir-Monitor [obj_path]=" +
                                   vorn::to_utf8(dir) + " [src_process]=/bin/mv [ctx]");

  EXPECT_EQ(rename->get_fop(), ARP_FOP_RENAME);
  EXPECT_EQ(rename->to_text(), rename_text);
}

TEST_F(ArpTest, CreateFromRenameRefusals) {
  auto remove = make();
  remove->set_obj_path(file);
  remove->set_sfop(ARP_OP_KD_DELETE);
  EXPECT_EQ(error_of([&] { book->new_create_from_rename(remove); }), "[arpmi,csafnofro]bad logic!");

  auto sourceless = make();
  sourceless->set_obj_path(L"/w/a");
  sourceless->set_obj_path_new(L"/w/b");
  sourceless->set_sfop(ARP_OP_KD_RENAME);
  // Removed only after decoding, so the record is still a valid rename and the refusal comes from
  // decoding the new creation.
  sourceless->set_source(ARP_SRC_NOT_DEFINED);
  EXPECT_EQ(error_of([&] { book->new_create_from_rename(sourceless); }),
            "[arpi,sfd] Bad logic! AS MUST set first!");
}

// The plug-in itself, loaded by name: it publishes one factory per process.
TEST_F(ArpTest, PluginPublishesItsFactoryOnce) {
  registry->get_program_dir() = vorn::from_utf8(VORN_STAGE_DIR);
  registry->load_plugin("deedbook");
  auto published = registry->get_deedbook();
  ASSERT_TRUE(published);
  auto r = published->new_arp(false);
  r->set_source(ARP_SRC_DIR_MONITOR);
  r->set_obj_path(file);
  r->set_sfop(ARP_OP_DM_MODIFIED);
  EXPECT_EQ(r->to_text(),
            " [fop]=4(WRITE CONTENT) [sfop]=12290 [source]=Dir-Monitor [obj_path]=" + vorn::to_utf8(file));

  // Emptied first, so that a second publication would be visible; the pointer staying null proves
  // there was none.
  registry->set_deedbook(nullptr);
  registry->load_plugin("deedbook");
  EXPECT_FALSE(registry->get_deedbook());
}

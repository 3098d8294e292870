// The layer and link list calls through drav.h: the layers of layer.toml in file order, a file
// that cannot be read refused, and a working copy without links listing none.
#include "../file/file_call_support.h"

namespace {

using file_test::Repository;

// Collects what one list call reports. The call carries this object's address as a 64-bit user
// value and the callback casts it back, so the object must stay in place until no more events can
// arrive.
struct ListEvents {
  std::mutex mu;
  std::vector<std::string> layers;  // "target repository source metadata revision"
  std::vector<std::string> errors;
  // Filled together with errors, so codes[i] belongs to errors[i].
  std::vector<std::int32_t> codes;
  std::size_t links = 0;

  // An empty string is built without reading ptr, since constructing from a null pointer would be
  // undefined.
  static std::string str(const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); }
  // Writes the high half of each byte first, in lower case: 0xBF becomes "bf", and n bytes give 2n
  // digits.
  static std::string hex(const std::uint8_t *b, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += digits[b[i] >> 4];
      out += digits[b[i] & 15];
    }
    return out;
  }
  static void callback(const DravEvent *e, std::uint64_t user) {
    auto *self = reinterpret_cast<ListEvents *>(user);
    std::lock_guard guard(self->mu);
    if (e->kind == DRAV_EVENT_LAYER_LISTED) {
      const auto &l = e->data.layer;
      self->layers.push_back(str(l.target_path) + " " + hex(l.repository, 16) + " " + str(l.source_path) + " [" +
                             str(l.metadata) + "] " + hex(l.revision, 32));
    } else if (e->kind == DRAV_EVENT_LINK_ENTRY) {
      ++self->links;
    } else if (e->kind == DRAV_EVENT_ERROR) {
      self->errors.push_back(str(e->data.error.message));
      self->codes.push_back(e->data.error.code);
    }
  }
  std::uint64_t user() { return reinterpret_cast<std::uint64_t>(this); }
};

class ListCalls : public ::testing::Test {
 protected:
  std::uint32_t list_layers(ListEvents &ev) {
    return drav_layer_list(&repo.globals(), nullptr, ev.user(), &ListEvents::callback);
  }
  void write_layers(const std::string &text) { repo.write(".drav/layer.toml", text); }
  Repository repo;
};

TEST_F(ListCalls, LayersAreListedInFileOrder) {
  // Before the test writes any layers, the list succeeds and reports nothing.
  ListEvents none;
  EXPECT_EQ(list_layers(none), 0u);
  EXPECT_TRUE(none.layers.empty());

  // The capital B and F show that ids are read in either case, as they come back in lower case.
  // The staged values differ from the current ones, so the expected rows prove that the current
  // revision is reported.
  const std::string a(32, 'a'), b(32, 'B'), h1(64, '1'), h2(64, 'F'), zero(64, '0');
  write_layers("[[layers]]\ntarget_path = \"z/art\"\nsource_path = \"\"\nrepository = \"" + a + "\"\nmetadata = \"key\"\n" +
               "current = \"" + h1 + "\"\nstaged = \"" + zero + "\"\n\n[[layers]]\ntarget_path = \"audio\"\n" +
               "source_path = \"sfx\"\nrepository = \"" + b + "\"\ncurrent = \"" + h2 + "\"\nstaged = \"" + h1 + "\"\n");
  ListEvents two;
  ASSERT_EQ(list_layers(two), 0u) << (two.errors.empty() ? "" : two.errors[0]);
  // The empty source path leaves two spaces before "[key]", and the second layer, which has no
  // metadata key, gives "[]".
  EXPECT_EQ(two.layers, (std::vector<std::string>{"z/art " + a + "  [key] " + h1,
                                                  "audio " + std::string(32, 'b') + " sfx [] " + std::string(64, 'f')}));
}

TEST_F(ListCalls, AnUnreadableLayerFileFailsTheList) {
  // Well-formed TOML, but the entry has only a target path.
  write_layers("[[layers]]\ntarget_path = \"art\"\n");
  ListEvents ev;
  EXPECT_EQ(list_layers(ev), 1u);
  ASSERT_EQ(ev.errors.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(ev.errors[0].rfind("Failed to load configuration: ", 0), 0u) << ev.errors[0];
  EXPECT_EQ(ev.codes[0], -1);
  EXPECT_TRUE(ev.layers.empty());
}

TEST_F(ListCalls, AWorkingCopyWithoutLinksListsNone) {
  repo.write("a.txt", "a");
  file_test::Events staged;
  ASSERT_EQ(repo.stage(staged, {"."}), 0u);
  // The first pass lists with a.txt staged, then unstages it so that the second lists without it.
  for (bool with_staged : {true, false}) {
    ListEvents ev;
    EXPECT_EQ(drav_link_list(&repo.globals(), nullptr, ev.user(), &ListEvents::callback), 0u) << with_staged;
    EXPECT_EQ(ev.links, 0u);
    EXPECT_TRUE(ev.errors.empty()) << (ev.errors.empty() ? "" : ev.errors[0]);
    if (with_staged) {
      file_test::Events unstaged;
      ASSERT_EQ(repo.unstage(unstaged, {"."}), 0u);
    }
  }
}

}  // namespace

// Authoring previews: what is kept on screen, how remote updates blend, when a preview ends,
// the physics suspension of previewed entities, and the authored and previewed poses.

#include <gtest/gtest.h>

#include <cmath>

#include "authoring_previews.h"
#include "host_geometry.h"
#include "host_fixture.h"
#include "view_state.h"

namespace nalvo::runtime::testing {
namespace {

using namespace std::chrono_literals;

// Each test builds a preview patch here, applies it to the host state under its lock and reads
// back the stored preview, the suspended bodies or the composed poses. The default base revision 1
// equals the revision the fixture loads, and the default client differs from the fixture's own id,
// so a patch is refused only for the reason its test sets up. Sequence numbers order the updates
// within a session, which is why later steps of a test pass higher ones. Where a case depends on
// time or on a held session, the test writes that state directly instead of waiting or simulating
// input.
AuthoringPreviewPatch preview_of(const std::string& session, AuthoringPreviewPhase phase, std::uint64_t sequence,
                                 StableEntityId entity, const Transform& t, std::uint64_t base = 1,
                                 const std::string& client = "other-tool") {
  AuthoringPreviewPatch p;
  p.session_id = session;
  p.source_client_id = client;
  p.base_revision = base;
  p.sequence = sequence;
  p.phase = phase;
  p.replace_components.push_back({entity, transform_record(t)});
  return p;
}

class AuthoringPreviews : public HostTest {
 protected:
  // The child sits one unit along X from a parent at the origin, so its local and world poses
  // agree until the parent is previewed. Only the child carries a body, which makes it the entity
  // to use for suspension checks. The client id is set after the load, and the echo test relies on
  // it being "me".
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(load(SceneBuilder()
                         .revision(1)
                         .entity("Parent", std::nullopt,
                                 {transform_record(at(0, 0, 0)), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1})})
                         .entity("Child", std::string("Parent"),
                                 {transform_record(at(1, 0, 0)), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1}),
                                  nalvo::test::box_body_record(1)})
                         .build()));
    with_lock([](RuntimeAppState& s) {
      s.client_id = "me";
      return 0;
    });
  }
  // The result tells whether the state accepted the patch; a refusal is an ordinary false and not
  // a test failure. The source defaults to Remote, the path that blends.
  static bool apply_locked(const AuthoringPreviewPatch& p, PreviewApplySource source = PreviewApplySource::Remote) {
    return with_lock([&](RuntimeAppState& s) { return apply_authoring_preview_locked(s, p, source); });
  }
  // Previews are keyed by session and entity together, so two sessions can preview one entity side
  // by side. The entry is returned as a copy, which lets the assertions run after the lock is
  // released; nullopt means no such preview is stored.
  static std::optional<ActivePreview> stored(const std::string& session, const std::string& entity) {
    return with_lock([&](RuntimeAppState& s) -> std::optional<ActivePreview> {
      auto it = s.active_previews.find(preview_storage_key(session, id_of(entity)));
      if (it == s.active_previews.end()) return std::nullopt;
      return it->second;
    });
  }
};

TEST_F(AuthoringPreviews, RemoteUpdatesBlendFromWhatIsOnScreen) {
  // No earlier preview exists for the child, so the blend has to start at its authored x of 1 and
  // run to the target x of 2.
  ASSERT_TRUE(apply_locked(preview_of("s", AuthoringPreviewPhase::Begin, 1, id_of("Child"), at(2, 0, 0))));
  std::optional<ActivePreview> first = stored("s", "Child");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->blending);
  EXPECT_EQ(first->blend_duration, 8'000'000);
  EXPECT_EQ(first->start.translation, (std::array<float, 3>{1, 0, 0}));  // the authored local pose

  // The same sequence again changes nothing; an older one neither.
  EXPECT_FALSE(apply_locked(preview_of("s", AuthoringPreviewPhase::Update, 1, id_of("Child"), at(9, 0, 0))));
  // Still 2 and not 9, so the refused repeat left the stored target alone.
  EXPECT_EQ(stored("s", "Child")->target.translation[0], 2.0f);

  // Half-way through the blend the displayed pose is half-way.
  const Transform mid = displayed_preview_transform(*first, first->received_at + 4ms);
  // 4 ms of the 8 ms blend have passed, so x is 1 + 0.5 × (2 - 1) = 1.5. At 9 ms the blend is over
  // and the target is returned exactly, hence the strict comparison after this one.
  EXPECT_NEAR(mid.translation[0], 1.5f, 1e-4f);
  EXPECT_EQ(displayed_preview_transform(*first, first->received_at + 9ms).translation[0], 2.0f);

  // The next update's blend follows the interval since the last one: 3/4 of it, 20 ms at most.
  struct Case {
    std::chrono::nanoseconds since;
    std::int64_t expected;
  };
  // Sequence 1 is already stored, so the loop starts at 2 and counts up; a repeated number would
  // be refused.
  std::uint64_t sequence = 2;
  // 12 ms gives 9 ms, 40 ms would give 30 ms but is capped at 20 ms, and 5 ms would give 3.75 ms
  // but is raised to the 8 ms minimum.
  for (const Case& c : {Case{12ms, 9'000'000}, Case{40ms, 20'000'000}, Case{5ms, 8'000'000}}) {
    const SteadyTime before = std::chrono::steady_clock::now() - c.since;
    with_lock([&](RuntimeAppState& s) {
      // Backdating the stored arrival time simulates the gap between two updates without sleeping.
      s.active_previews[preview_storage_key("s", id_of("Child"))].received_at = before;
      return 0;
    });
    ASSERT_TRUE(apply_locked(preview_of("s", AuthoringPreviewPhase::Update, sequence++, id_of("Child"), at(3, 0, 0))));
    const ActivePreview now = *stored("s", "Child");
    // The machine may take a moment between the two steps; judge by the interval it saw.
    const std::int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(now.received_at - before).count();
    // 10,666,667 ns is where three quarters of the interval reaches 8 ms, so shorter intervals
    // take the minimum.
    const std::int64_t expected =
        interval < 10'666'667 ? 8'000'000 : std::min<std::int64_t>(interval * 3 / 4, 20'000'000);
    EXPECT_EQ(now.blend_duration, expected) << c.since.count();
    // The table value is compared only when the machine lost less than 1 ms. Three quarters of
    // that is at most 0.75 ms, which fits the tolerance of 0.8 ms.
    if (interval < c.since.count() + 1'000'000) {
      EXPECT_NEAR(double(now.blend_duration), double(c.expected), 8e5);
    }
  }
}

TEST_F(AuthoringPreviews, PreviewsAheadOfTheViewAndOwnEchoesAreIgnored) {
  // The patch is based on revision 5 while the loaded scene is at revision 1, so it is refused and
  // nothing is stored.
  EXPECT_FALSE(apply_locked(preview_of("s", AuthoringPreviewPhase::Update, 1, id_of("Child"), at(2, 0, 0), 5)));
  EXPECT_FALSE(stored("s", "Child"));
  // This player's own drag coming back from the service.
  with_lock([](RuntimeAppState& s) {
    // Both the session and the client id matter: the next patch matches this drag in both and is
    // dropped, while the one after it shares only the session and is shown.
    s.gizmo_drag_active = true;
    s.gizmo_drag_session_id = "mine";
    return 0;
  });
  EXPECT_FALSE(apply_locked(preview_of("mine", AuthoringPreviewPhase::Update, 2, id_of("Child"), at(2, 0, 0), 1, "me")));
  // The same session from another client is shown, without a blend.
  ASSERT_TRUE(apply_locked(preview_of("mine", AuthoringPreviewPhase::Update, 2, id_of("Child"), at(2, 0, 0), 1, "x")));
  EXPECT_FALSE(stored("mine", "Child")->blending);
  // Previews switched off: nothing at all.
  with_lock([](RuntimeAppState& s) {
    s.authoring_previews_enabled = false;
    return 0;
  });
  // A new session and an entity without any preview leave the switch as the only ground for
  // refusal.
  EXPECT_FALSE(apply_locked(preview_of("t", AuthoringPreviewPhase::Update, 1, id_of("Parent"), at(0, 1, 0))));
}

TEST_F(AuthoringPreviews, PhysicsOfPreviewedEntitiesIsSuspendedUntilTheEnd) {
  ASSERT_TRUE(apply_locked(preview_of("a", AuthoringPreviewPhase::Update, 1, id_of("Child"), at(2, 0, 0))));
  ASSERT_TRUE(apply_locked(preview_of("b", AuthoringPreviewPhase::Update, 1, id_of("Child"), at(2, 1, 0))));
  // Returns a copy of the set, read afresh at each call, so the checks can follow every phase
  // change.
  auto suspended = [] { return with_lock([](RuntimeAppState& s) { return s.world.physics_suspended_entities(); }); };
  EXPECT_EQ(suspended().count(id_of("Child")), 1u);
  // Cancelling one session keeps the entity suspended for the other.
  ASSERT_TRUE(apply_locked(preview_of("a", AuthoringPreviewPhase::Cancel, 2, id_of("Child"), at(2, 0, 0))));
  EXPECT_FALSE(stored("a", "Child"));
  EXPECT_EQ(suspended().count(id_of("Child")), 1u);
  // An END that equals the committed transform finishes at once and frees the body.
  ASSERT_TRUE(apply_locked(preview_of("b", AuthoringPreviewPhase::End, 2, id_of("Child"), at(1, 0, 0))));
  // The child's authored transform is (1, 0, 0), the same as the END, so there is no later patch
  // to wait for. With session "a" already cancelled, this releases the last suspension.
  EXPECT_FALSE(stored("b", "Child"));
  EXPECT_TRUE(suspended().empty());
}

TEST_F(AuthoringPreviews, EndIsHeldUntilAPatchConfirmsIt) {
  // The target x of 4 differs from the authored 1, so this END cannot finish at once and stays
  // stored, still suspending physics under its session's key.
  ASSERT_TRUE(apply_locked(preview_of("c", AuthoringPreviewPhase::End, 3, id_of("Child"), at(4, 0, 0))));
  with_lock([](RuntimeAppState& s) {
    s.held_preview_sessions.insert("c");
    EXPECT_EQ(s.preview_physics_suspension_keys.count("c"), 1u);
    return 0;
  });
  // The two patches form a chain of revisions, 1 to 2 and then 2 to 3, each based on the revision
  // the view has reached by then. Only the second carries the previewed x of 4; the first moves
  // the child to 5.
  LiveEditPatch other;
  other.base_revision = 1;
  other.revision = 2;
  other.replace_components.push_back({id_of("Child"), transform_record(5, 0, 0)});
  ASSERT_TRUE(apply(other));
  EXPECT_TRUE(stored("c", "Child")) << "a different transform does not confirm the preview";
  LiveEditPatch confirming;
  confirming.base_revision = 2;
  confirming.revision = 3;
  confirming.replace_components.push_back({id_of("Child"), transform_record(4, 0, 0)});
  ASSERT_TRUE(apply(confirming));
  EXPECT_FALSE(stored("c", "Child"));
  // Confirmation has to clear the held session and both suspension records along with the preview,
  // or the body would stay frozen with nothing left to release it.
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.held_preview_sessions.empty());
    EXPECT_TRUE(s.preview_physics_suspensions.empty());
    EXPECT_TRUE(s.world.physics_suspended_entities().empty());
    return 0;
  });
}

TEST_F(AuthoringPreviews, HeldSessionsWinAndWorldPosesComposeThroughParents) {
  // The remote preview gets the higher sequence, 9 against 1, so the held session cannot win by
  // sequence number.
  ASSERT_TRUE(apply_locked(preview_of("remote", AuthoringPreviewPhase::Update, 9, id_of("Parent"), at(0, 5, 0))));
  ASSERT_TRUE(apply_locked(preview_of("held", AuthoringPreviewPhase::Update, 1, id_of("Parent"), at(0, 2, 0)),
                           PreviewApplySource::Local));
  with_lock([](RuntimeAppState& s) {
    s.held_preview_sessions.insert("held");
    std::optional<Transform> local = preview_local_transform_locked(s, id_of("Parent"));
    EXPECT_EQ(local->translation[1], 2.0f);
    // The child's world pose follows its previewed parent, and not without previews.
    EXPECT_EQ(authored_world_transform_locked(s, id_of("Child"), true, 0)->translation,
              (std::array<float, 3>{1, 2, 0}));
    // The flag decides whether previews take part: with them the parent's y of 2 is added to the
    // child's local (1, 0, 0), without them the parent stays at the origin. The last argument is
    // the depth at which the walk starts.
    EXPECT_EQ(authored_world_transform_locked(s, id_of("Child"), false, 0)->translation,
              (std::array<float, 3>{1, 0, 0}));
    // The view shows the child moved with its parent.
    refresh_view_state_locked(s);
    // The child has no preview of its own, so its y of 2 can come only from the parent.
    EXPECT_NEAR(s.view.items[s.view.item_index.at(id_of("Child"))].position.y, 2.0f, 1e-5f);
    return 0;
  });
}

// E0 sits at the origin and each later entity one unit from its parent, so the world x counts the
// links that were composed. E32 reaches the root in exactly 33 levels and gives 32. E40 covers E40
// down to E8, 33 links of one unit, and gives 33. Starting at depth 33 is already past the limit
// and yields no pose at all.
TEST_F(AuthoringPreviews, WorldPosesComposeAtMost33LevelsOfAChain) {
  SceneBuilder deep;
  deep.revision(1).entity("E0", std::nullopt, {transform_record(0, 0, 0)});
  for (int i = 1; i <= 40; ++i) {
    deep.entity("E" + std::to_string(i), "E" + std::to_string(i - 1), {transform_record(1, 0, 0)});
  }
  ASSERT_TRUE(load(deep.build()));
  with_lock([](RuntimeAppState& s) {
    // Every link adds one unit along X; past 32 parents the walk stops and the rest is left out.
    EXPECT_EQ(authored_world_transform_locked(s, id_of("E32"), false, 0)->translation[0], 32.0f);
    EXPECT_EQ(authored_world_transform_locked(s, id_of("E40"), false, 0)->translation[0], 33.0f);
    EXPECT_FALSE(authored_world_transform_locked(s, id_of("E40"), false, 33));
    return 0;
  });
}

TEST_F(AuthoringPreviews, CancelThroughTheBytesEntryReturnsToTheRuntimePose) {
  ASSERT_TRUE(preview(preview_of("s", AuthoringPreviewPhase::Update, 1, id_of("Parent"), at(0, 3, 0))));
  with_lock([](RuntimeAppState& s) {
    // The runtime poses are refreshed while the preview at y 3 is active, so the cancel at the end
    // must still bring the parent back to 0.
    refresh_runtime_transforms_locked(s);
    return 0;
  });
  // A Transform payload that does not decode fails with the decoder's reason.
  AuthoringPreviewPatch broken = preview_of("s", AuthoringPreviewPhase::Update, 5, id_of("Parent"), at(0, 0, 0));
  broken.replace_components[0].component.payload.resize(8);
  EXPECT_FALSE(preview(broken));
  // A result of 0 from rfind with start 0 means the status begins with this prefix; the decoder's
  // own reason follows it.
  EXPECT_EQ(status().rfind("Preview decode failed: ", 0), 0u) << status();
  ASSERT_TRUE(preview(preview_of("s", AuthoringPreviewPhase::Cancel, 6, id_of("Parent"), at(0, 0, 0))));
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.active_previews.empty());
    EXPECT_NEAR(s.view.items[s.view.item_index.at(id_of("Parent"))].position.y, 0.0f, 1e-5f);
    return 0;
  });
}

TEST_F(AuthoringPreviews, QuaternionSlerpAndEulerRoundTrip) {
  for (const std::array<float, 3>& e :
       {std::array<float, 3>{0.3f, -0.2f, 1.1f}, std::array<float, 3>{-2.0f, 0.7f, 0.1f}, std::array<float, 3>{0, 0, 0}}) {
    // The middle angles stay within a quarter turn either way, where a rotation has a single XYZ
    // triple. Beyond that the same rotation could come back as different angles and the comparison
    // would fail.
    const std::array<float, 3> back = quat_to_euler_xyz_cos_guard(quat_from_euler_xyz(e));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], e[i], 1e-5f);
  }
  const Quat a = quat_from_euler_xyz({0, 0, 0});
  const Quat b = quat_from_euler_xyz({0, 1.2f, 0});
  const std::array<float, 3> half = quat_to_euler_xyz_cos_guard(quat_slerp(a, b, 0.5f));
  // Both ends turn about Y alone, so half of 1.2 is 0.6.
  EXPECT_NEAR(half[1], 0.6f, 1e-5f);
  // Zero quaternions count as the identity.
  EXPECT_EQ(quat_slerp(Quat{0, 0, 0, 0}, Quat{0, 0, 0, 0}, 0.3f).w, 1.0f);
}

}  // namespace
}  // namespace nalvo::runtime::testing

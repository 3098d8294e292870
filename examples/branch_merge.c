/* Branches, switches and merges in a local repository: "main" commits a readme, a branch
 * "feature" adds a scene, "main" changes its readme meanwhile, and merging "feature" into
 * "main" brings both changes together in a revision with two parents.
 *
 *   branch_merge <empty folder> */
#include "common.h"

static void on_event(const DravEvent *event, uint64_t user_data) {
  (void)user_data;
  print_error(event);
  if (event->kind == DRAV_EVENT_BRANCH_SWITCHED)
    printf("on branch %.*s\n", (int)event->data.branch_switch.branch_name.len, event->data.branch_switch.branch_name.ptr);
  if (event->kind == DRAV_EVENT_COMMIT) {
    const DravRevisionCommitEventData *c = &event->data.commit;
    printf("  committed revision %llu", (unsigned long long)c->revision_number);
    const uint8_t none[32] = {0};
    if (memcmp(c->parent_other, none, 32) != 0) { /* a merge has a second parent */
      printf(", merging ");
      print_hex(c->parent_other, 8);
    }
    printf("\n");
  }
}

static void switch_to(const drav_globals_t *globals, const char *branch) {
  DravBranchSwitchArgs args;
  memset(&args, 0, sizeof args);
  args.branch = text(branch);
  check("switch", drav_branch_switch(globals, &args, 0, on_event));
}

int main(int argc, char **argv) {
  read_arguments(argc, argv, 1, "<empty folder>");
  const char *root = argv[1];
  drav_globals_t globals;
  memset(&globals, 0, sizeof globals);
  globals.repository_path = text(root);
  globals.offline = 1;
  DravRepositoryCreateArgs create;
  memset(&create, 0, sizeof create);
  create.repository_url = text("branch-merge");
  check("create", drav_repository_create(&globals, &create, 0, on_event));
  write_text(root, "README.txt", "A project.\n");
  commit_all(&globals, root, "The readme", on_event, 0);

  /* A new branch starts at the current revision; switching writes its files. */
  DravBranchCreateArgs branch;
  memset(&branch, 0, sizeof branch);
  branch.branch = text("feature");
  check("branch create", drav_branch_create(&globals, &branch, 0, on_event));
  switch_to(&globals, "feature");
  write_text(root, "scene.json", "{\"entities\": [\"Ball\"]}\n");
  commit_all(&globals, root, "A scene", on_event, 0);

  switch_to(&globals, "main"); /* scene.json leaves the working tree */
  write_text(root, "README.txt", "A project with a scene.\n");
  commit_all(&globals, root, "The readme names the scene", on_event, 0);

  /* The merge writes feature's changes into the tree and commits them (no conflict here). */
  DravBranchMergeStartArgs merge;
  memset(&merge, 0, sizeof merge);
  merge.branch = text("feature");
  merge.message = text("Merge feature into main");
  check("merge", drav_branch_merge_start(&globals, &merge, 0, on_event));

  char path[4096];
  snprintf(path, sizeof path, "%s/scene.json", root);
  FILE *scene = fopen(path, "rb");
  printf("after the merge main has scene.json: %s\n", scene ? "yes" : "no");
  if (scene) fclose(scene);
  return scene ? 0 : 1;
}

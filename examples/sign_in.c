/* Signs a user in with a token the service issued: the library checks it with the service's
 * authentication endpoint and keeps it in the user's token store (the desktop keyring, or an
 * owner-only file), where every later call that reaches that service finds it.
 *
 *   sign_in <token> <authentication URL, e.g. https://drav.example.com> */
#include "common.h"

static void on_event(const DravEvent *event, uint64_t user_data) {
  (void)user_data;
  print_error(event);
  if (event->kind == DRAV_EVENT_AUTH_USER_INFO) {
    const DravAuthUserInfoEventData *user = (const DravAuthUserInfoEventData *)&event->data;
    printf("signed in as %.*s (%.*s)\n", (int)user->display_name.len, user->display_name.ptr, (int)user->user_id.len,
           user->user_id.ptr);
  }
}

int main(int argc, char **argv) {
  read_arguments(argc, argv, 2, "<token> <authentication URL>");
  drav_globals_t globals;
  memset(&globals, 0, sizeof globals);
  DravAuthLoginWithTokenArgs args;
  memset(&args, 0, sizeof args);
  args.token = text(argv[1]);
  args.provider = text("drav");
  args.auth_url = text(argv[2]);
  check("sign-in", drav_auth_login_with_token(&globals, &args, 0, on_event));
  return 0;
}

/*
 * Turns the outcome of a request into one of a fixed set of connection states, and supplies the
 * text, icon and actions that go with each. A caller passes the status, the optional code and the
 * network flag to the classifier, then uses the returned kind to fetch a descriptor or just its
 * code name. The descriptors sit in one constant table indexed by the numeric value of the kind,
 * so nothing is allocated and no state is kept between calls.
 */
#include "nalvo/client/connection_state.h"

#include <cstring>

namespace {

constexpr VeskConnectionAction kNone = VESK_CONNECTION_ACTION_NONE;
constexpr VeskConnectionAction kSignIn = VESK_CONNECTION_ACTION_SIGN_IN;
constexpr VeskConnectionAction kRetry = VESK_CONNECTION_ACTION_RETRY;
constexpr VeskConnectionAction kRequestAccess = VESK_CONNECTION_ACTION_REQUEST_ACCESS;
constexpr VeskConnectionAction kChooseProject = VESK_CONNECTION_ACTION_CHOOSE_PROJECT;

// The numeric value of a kind is the index of its row, so rows must stay in the order of the
// enum's values. The lookup doesn't compare the kind stored in a row with the one asked for, so
// moving a row alone would silently pair states with the wrong text and actions.
constexpr VeskConnectionStateDescriptor kStates[] = {
    {VESK_CONNECTION_IDLE, kNone, kNone, "", "circle", "", "", "", "", 0, 0},
    {VESK_CONNECTION_CONNECTING, kNone, kNone, "connecting", "arrow.triangle.2.circlepath", "Connecting to Vesk",
     "Your project will appear as soon as the connection is ready.", "", "", 1, 0},
    {VESK_CONNECTION_CONNECTED, kNone, kNone, "connected", "checkmark.circle.fill", "Connected", "", "", "", 0, 0},
    {VESK_CONNECTION_LOGIN_REQUIRED, kSignIn, kNone, "login_required", "person.badge.key", "Sign in to Vesk",
     "Your session may have expired. Sign in again to continue. Your work is still safe.", "Sign in", "", 0, 1},
    {VESK_CONNECTION_PROJECT_ACCESS_DENIED, kRequestAccess, kChooseProject, "project_access_denied", "lock",
     "You need access to this project",
     "This project has not been shared with your account. Request access or choose another project.",
     "Request Access", "Choose Another Project", 0, 1},
    {VESK_CONNECTION_PROJECT_NOT_FOUND, kChooseProject, kNone, "project_not_found", "folder",
     "That project is unavailable", "It may have been moved or deleted. Choose another project to continue.",
     "Choose Another Project", "", 0, 1},
    {VESK_CONNECTION_NETWORK_UNAVAILABLE, kRetry, kNone, "network_unavailable", "wifi.exclamationmark",
     "Vesk could not connect", "Check your connection, then try again. No project data was changed.", "Retry", "", 1,
     1},
    {VESK_CONNECTION_SERVER_ERROR, kRetry, kNone, "server_error", "exclamationmark.triangle",
     "Vesk hit a server problem", "Your project was not changed. Try again in a moment.", "Retry", "", 1, 1},
    {VESK_CONNECTION_INVALID_LINK, kNone, kNone, "invalid_link", "link.badge.plus", "That Vesk link is not valid",
     "Ask the project owner for a new link, then try opening it again.", "", "", 0, 1},
    {VESK_CONNECTION_REQUEST_FAILED, kRetry, kNone, "request_failed", "exclamationmark.triangle",
     "Vesk could not complete that request", "Nothing was changed. Try again, or return to your projects.", "Retry",
     "", 1, 0},
    {VESK_CONNECTION_PROJECT_CONTEXT_REQUIRED, kChooseProject, kNone, "project_context_required", "folder",
     "Choose a project", "Select one of your Vesk projects to continue.", "Choose Project", "", 0, 1},
    {VESK_CONNECTION_SCENE_LOAD_TIMEOUT, kRetry, kChooseProject, "scene_load_timeout", "clock.badge.exclamationmark",
     "This scene is taking too long to open",
     "Vesk reached the project, but the scene data did not arrive. Retry now or choose another project.", "Retry",
     "Choose Another Project", 1, 1},
};

bool equals(const char* code, const char* text) { return std::strcmp(code, text) == 0; }

}  // namespace

// The first matching test wins, so the order decides what comes out when status and code disagree.
// Status 403 with project_context_required asks for a project, while 403 with project_not_found
// reports denied access.
extern "C" VeskConnectionStateKind vesk_connection_classify(int status, const char* code, int network_failure) {
  if (network_failure != 0) return VESK_CONNECTION_NETWORK_UNAVAILABLE;
  // Must come before the comparisons below, since strcmp can't take a null pointer. By status
  // alone, 404 ends as a failed request and 503 as a server error.
  if (code == nullptr) {
    if (status == 401) return VESK_CONNECTION_LOGIN_REQUIRED;
    if (status == 403) return VESK_CONNECTION_PROJECT_ACCESS_DENIED;
    return status >= 500 ? VESK_CONNECTION_SERVER_ERROR : VESK_CONNECTION_REQUEST_FAILED;
  }
  if (equals(code, "network_unavailable")) return VESK_CONNECTION_NETWORK_UNAVAILABLE;
  // session_expired folds into the login state, so the name read back from the descriptor can
  // differ from the code that came in.
  if (status == 401 || equals(code, "login_required") || equals(code, "session_expired")) {
    return VESK_CONNECTION_LOGIN_REQUIRED;
  }
  if (equals(code, "project_context_required")) return VESK_CONNECTION_PROJECT_CONTEXT_REQUIRED;
  if (equals(code, "scene_load_timeout")) return VESK_CONNECTION_SCENE_LOAD_TIMEOUT;
  if (status == 403 || equals(code, "project_access_denied")) return VESK_CONNECTION_PROJECT_ACCESS_DENIED;
  if (equals(code, "project_not_found")) return VESK_CONNECTION_PROJECT_NOT_FOUND;
  if (equals(code, "invalid_link") || equals(code, "invalid_deep_link")) return VESK_CONNECTION_INVALID_LINK;
  // Tested after the specific codes, so a 500 carrying invalid_link still yields the invalid link
  // state.
  if (status >= 500 || equals(code, "server_error")) return VESK_CONNECTION_SERVER_ERROR;
  return VESK_CONNECTION_REQUEST_FAILED;
}

// The result is never null and points into static data, so the caller must not free it.
extern "C" const VeskConnectionStateDescriptor* vesk_connection_descriptor(VeskConnectionStateKind kind) {
  // The cast turns a negative value into a huge one, so a single comparison catches both ends of
  // the range; an unknown kind gets the request-failed row.
  const auto index = static_cast<unsigned>(kind);
  return &kStates[index < sizeof(kStates) / sizeof(kStates[0]) ? index : unsigned{VESK_CONNECTION_REQUEST_FAILED}];
}

extern "C" const char* vesk_connection_kind_name(VeskConnectionStateKind kind) {
  return vesk_connection_descriptor(kind)->code;
}

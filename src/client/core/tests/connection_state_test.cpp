/*
 * Checks how an HTTP status, an error code and a network flag are reduced to one connection state,
 * and what the descriptor table holds for each state. The first test runs the classifier over
 * combinations where its inputs disagree, which fixes their precedence. The second walks the table
 * by number, 0 to 11, and steps just outside it.
 */
#include "nalvo/client/connection_state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConnectionState, Classification) {
  struct Case {
    int status;
    const char* code;
    int network;
    VeskConnectionStateKind kind;
  };
  // A network failure wins, by flag or by code. A 401 holds against server_error and
  // scene_load_timeout, and a 403 holds against project_not_found but yields to
  // project_context_required. Without a known code the status decides: 503 is a server error, 404
  // a failed request. Codes compare with case, so LOGIN_REQUIRED is unknown.
  const Case cases[] = {
      {0, nullptr, 0, VESK_CONNECTION_REQUEST_FAILED},
      {204, nullptr, 0, VESK_CONNECTION_REQUEST_FAILED},
      {401, nullptr, 0, VESK_CONNECTION_LOGIN_REQUIRED},
      {403, nullptr, 0, VESK_CONNECTION_PROJECT_ACCESS_DENIED},
      {499, nullptr, 0, VESK_CONNECTION_REQUEST_FAILED},
      {503, nullptr, 0, VESK_CONNECTION_SERVER_ERROR},
      {401, "login_required", 1, VESK_CONNECTION_NETWORK_UNAVAILABLE},
      {401, "network_unavailable", 0, VESK_CONNECTION_NETWORK_UNAVAILABLE},
      {200, "session_expired", 0, VESK_CONNECTION_LOGIN_REQUIRED},
      {401, "server_error", 0, VESK_CONNECTION_LOGIN_REQUIRED},
      {401, "scene_load_timeout", 0, VESK_CONNECTION_LOGIN_REQUIRED},
      {403, "project_not_found", 0, VESK_CONNECTION_PROJECT_ACCESS_DENIED},
      {500, "scene_load_timeout", 0, VESK_CONNECTION_SCENE_LOAD_TIMEOUT},
      {403, "project_context_required", 0, VESK_CONNECTION_PROJECT_CONTEXT_REQUIRED},
      {404, "project_not_found", 0, VESK_CONNECTION_PROJECT_NOT_FOUND},
      {0, "invalid_deep_link", 0, VESK_CONNECTION_INVALID_LINK},
      {0, "server_error", 0, VESK_CONNECTION_SERVER_ERROR},
      {404, "other", 0, VESK_CONNECTION_REQUEST_FAILED},
      {0, "revision_gap", 0, VESK_CONNECTION_REQUEST_FAILED},
      {0, "LOGIN_REQUIRED", 0, VESK_CONNECTION_REQUEST_FAILED},
  };
  for (const Case& c : cases) {
    // A null code is valid input but must not be streamed as a C string, so the failure text puts
    // a word in its place.
    EXPECT_EQ(vesk_connection_classify(c.status, c.code, c.network), c.kind)
        << c.status << " " << (c.code ? c.code : "(null)");
  }
}

TEST(ConnectionState, TableRowsAndFallback) {
  for (int kind = 0; kind < 12; ++kind) {
    const VeskConnectionStateDescriptor* d = vesk_connection_descriptor(static_cast<VeskConnectionStateKind>(kind));
    // The row's own kind must equal its index, which catches a row placed out of order.
    EXPECT_EQ(d->kind, kind);
    for (const char* text : {d->code, d->symbol, d->title, d->message, d->primary_label, d->secondary_label}) {
      EXPECT_NE(text, nullptr);
    }
    // A primary label is empty exactly when there is no primary action, so no button lacks a text
    // or an effect.
    EXPECT_EQ(d->primary_action == VESK_CONNECTION_ACTION_NONE, std::string(d->primary_label).empty());
  }
  // 12 and -1 lie just past either end of the table, and both fall back to the request_failed row.
  EXPECT_STREQ(vesk_connection_kind_name(static_cast<VeskConnectionStateKind>(12)), "request_failed");
  EXPECT_STREQ(vesk_connection_kind_name(static_cast<VeskConnectionStateKind>(-1)), "request_failed");
  EXPECT_STREQ(vesk_connection_kind_name(VESK_CONNECTION_IDLE), "");
  const auto* timeout = vesk_connection_descriptor(VESK_CONNECTION_SCENE_LOAD_TIMEOUT);
  EXPECT_STREQ(timeout->code, "scene_load_timeout");
  EXPECT_EQ(timeout->secondary_action, VESK_CONNECTION_ACTION_CHOOSE_PROJECT);
  EXPECT_EQ(timeout->transient, 1);
  EXPECT_EQ(timeout->blocking, 1);
  EXPECT_EQ(vesk_connection_descriptor(VESK_CONNECTION_REQUEST_FAILED)->blocking, 0);
}

}  // namespace

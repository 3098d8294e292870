#pragma once

/* The connection states of the player: the three ordinary states of a connection and every
   failure met while talking to the service, each with a stable code, a symbol name, the
   alert's texts and the actions offered. A flat C interface so that every front end shares
   the texts. The table is constant; the returned pointers live as long as the program. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum VeskConnectionStateKind {
  VESK_CONNECTION_IDLE = 0,
  VESK_CONNECTION_CONNECTING = 1,
  VESK_CONNECTION_CONNECTED = 2,
  VESK_CONNECTION_LOGIN_REQUIRED = 3,
  VESK_CONNECTION_PROJECT_ACCESS_DENIED = 4,
  VESK_CONNECTION_PROJECT_NOT_FOUND = 5,
  VESK_CONNECTION_NETWORK_UNAVAILABLE = 6,
  VESK_CONNECTION_SERVER_ERROR = 7,
  VESK_CONNECTION_INVALID_LINK = 8,
  VESK_CONNECTION_REQUEST_FAILED = 9,
  VESK_CONNECTION_PROJECT_CONTEXT_REQUIRED = 10,
  VESK_CONNECTION_SCENE_LOAD_TIMEOUT = 11
} VeskConnectionStateKind;

typedef enum VeskConnectionAction {
  VESK_CONNECTION_ACTION_NONE = 0,
  VESK_CONNECTION_ACTION_SIGN_IN = 1,
  VESK_CONNECTION_ACTION_RETRY = 2,
  VESK_CONNECTION_ACTION_REQUEST_ACCESS = 3,
  VESK_CONNECTION_ACTION_CHOOSE_PROJECT = 4
} VeskConnectionAction;

typedef struct VeskConnectionStateDescriptor {
  VeskConnectionStateKind kind;
  VeskConnectionAction primary_action;
  VeskConnectionAction secondary_action;
  const char* code;
  const char* symbol;
  const char* title;
  const char* message;
  const char* primary_label;
  const char* secondary_label;
  int32_t transient;
  int32_t blocking;
} VeskConnectionStateDescriptor;

/* The state of a failed request: an HTTP status (0 when none), the service's error code (may
   be null) and whether the request failed below HTTP. */
VeskConnectionStateKind vesk_connection_classify(int http_status, const char* code, int network_failure);
/* Kinds outside the table give the "request_failed" row. */
const VeskConnectionStateDescriptor* vesk_connection_descriptor(VeskConnectionStateKind kind);
const char* vesk_connection_kind_name(VeskConnectionStateKind kind);

#ifdef __cplusplus
}
#endif

/* Client library of the local agent core (Tulvon).
 *
 * Every function returns a qmb_error_t*: null is success; any other result is
 * owned by the caller and released with qmb_error_free. One client handle may
 * be used by many threads at once.
 */
#ifndef QMB_QMB_H
#define QMB_QMB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmb_client qmb_client_t;

typedef struct qmb_error {
    int32_t code;
    int32_t code2;
    const char* message;
    const char* text1;
    const char* text2;
} qmb_error_t;

/* Codes the callers act on. */
enum {
    QMB_ERR_NOT_READY = 5,        /* readiness notification: retry after a reconnect */
    QMB_ERR_TOKEN_INVALID = 9,    /* token rejected */
    QMB_ERR_NO_CLAIM = 10,        /* token rejected: no claim was accepted */
    QMB_ERR_BUFFER_TOO_SMALL = 11 /* *needed holds the size required */
};

typedef enum qmb_log_level {
    QMB_LOG_ERROR = 0,
    QMB_LOG_WARNING = 1,
    QMB_LOG_INFO = 2,
    QMB_LOG_DEBUG = 3
} qmb_log_level;

typedef void (*qmb_log_function)(const char* line, void* context);

/* Called once per role claim of a token; non-zero accepts the claim. */
typedef int (*qmb_claim_callback)(const char* issuer, const char* service, const char* audience,
                                  const char* role, void* context);

void qmb_error_free(qmb_error_t* error);

qmb_error_t* qmb_set_unit_name(const char* unit_name);
qmb_error_t* qmb_set_log_level(qmb_log_level level);
qmb_error_t* qmb_set_log_function(qmb_log_function function, void* context);

qmb_error_t* qmb_connect_sso(qmb_client_t** out);

/* Text getters: on success the text is zero-terminated and *needed holds its
 * length including the zero; with QMB_ERR_BUFFER_TOO_SMALL *needed holds the
 * size required. */
qmb_error_t* qmb_client_get_server_location(qmb_client_t* client, char* buffer, size_t size, size_t* needed);
qmb_error_t* qmb_client_get_server_id(qmb_client_t* client, char* buffer, size_t size, size_t* needed);
qmb_error_t* qmb_client_get_auth_token(qmb_client_t* client, const char* argument, char* buffer, size_t size,
                                       size_t* needed);
qmb_error_t* qmb_client_get_global_auth_token(qmb_client_t* client, const char* scope, char* buffer, size_t size,
                                              size_t* needed);

qmb_error_t* qmb_client_verify_auth_token(qmb_client_t* client, const char* token, size_t length,
                                          qmb_claim_callback callback, void* context);
qmb_error_t* qmb_client_notify_unit_ready(qmb_client_t* client, const char* host, uint16_t port);
qmb_error_t* qmb_client_reconnect(qmb_client_t* client);
qmb_error_t* qmb_client_destroy(qmb_client_t* client);

#ifdef __cplusplus
}
#endif

#endif /* QMB_QMB_H */

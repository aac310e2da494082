/*
 * libtelvo.so: serves named commands to remote callers over ZeroMQ. A host
 * registers one handler per command; when a request for it arrives, the
 * handler is called with a call handle, takes the request's items with the
 * pops and gives its reply with the pushes. The wire format, the address
 * and its keys are described in docs/remote.md.
 *
 * Handlers run on the library's thread, one at a time, and should be quick.
 * A call handle is valid only inside the handler that received it.
 */
#ifndef TELVO_H
#define TELVO_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*telvo_handler)(void* call);

/* What a failed pop returns; the reply then says which rule the request broke. */
#define TELVO_ECOUNT (-1) /* the request holds more or fewer items than the pop takes */
#define TELVO_EKIND (-2)  /* a parameter where a text is taken, or the other way round */
#define TELVO_ELONG (-3)  /* an item longer than the buffer it is taken into */
#define TELVO_ECALL (-4)  /* not a call handle, or a negative buffer size */

/*
 * Registers handler under command (1..64 bytes), replacing any earlier one;
 * the first registration starts listening. A null handler withdraws the
 * command, a null command and null handler withdraw every command; both
 * wait until no handler of this library is running any more (other than the
 * caller's own), so a host can stop serving before it tears down what the
 * handlers use. Until a command is registered again, requests for withdrawn
 * commands get the "not serving" reply. 0 on success, -1 for a bad name, -2
 * when the listener could not start (the registration is kept).
 */
int proxy_regist_fun(const char* command, telvo_handler handler);

/*
 * Takes the request's remaining items into the buffers of the pairs whose
 * buffer is not null, in order; the request must hold exactly that many,
 * each a parameter no longer than its buffer. A shorter parameter is
 * followed by zero bytes up to the buffer's size. On failure nothing is
 * written and one of the TELVO_E codes is returned; 0 otherwise.
 */
int telvo_pop_param(void* call, void* b1, int n1, void* b2, int n2, void* b3, int n3, void* b4,
                    int n4, void* b5, int n5, void* b6, int n6);

/* Adds one push to the reply: the values of the pairs whose address is not
 * null, in order. 0, or TELVO_ECALL. */
int telvo_push_param(void* call, const void* a1, int n1, const void* a2, int n2, const void* a3,
                     int n3, const void* a4, int n4, const void* a5, int n5, const void* a6,
                     int n6);

/*
 * As telvo_pop_param for texts: each non-null buffer (256 bytes) takes the
 * next text item, which must hold at most 255 bytes, and its terminator.
 */
int telvo_pop_string(void* call, char* s1, char* s2, char* s3, char* s4, char* s5, char* s6);

/* Adds one push of the non-null texts to the reply. 0, or TELVO_ECALL. */
int telvo_push_string(void* call, const char* s1, const char* s2, const char* s3, const char* s4,
                      const char* s5, const char* s6);

#ifdef __cplusplus
}
#endif

#endif /* TELVO_H */

/* A stranger's program in plain C: two controllers flashed at once, each
   from its own thread through its own session, from one descriptor of the
   image. Usage: two_sessions IMAGE WHERE SERIAL WHERE SERIAL.
   One line per controller on stdout, in the order given:
     <where> <stage> <progress> <kind> <worst progress seen> <error>
   stage is the first that failed (connect, load, erase, program, verify)
   or "flashed"; progress the last one its session reported. Then a line
   "default <kind>": the default session's kind, which no session touches.
   Status 0 when it ran, 2 on a usage or system error. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "ispdll.h"

struct flash {
    int image;
    const char *where, *serial;
    pthread_barrier_t *connected;
    const char *stage;
    int32_t progress, kind, worst;
    char error[512];
};

/* Follows the session's operation to its end; its last progress. */
static int32_t follow(isp_session *s, struct flash *f) {
    int32_t p = 0;
    while (p >= 0 && p < 100) {
        p = isp_session_wait_progress(s, p, 10000);
        if (p < f->worst) f->worst = p;
    }
    return p;
}

static void *run(void *arg) {
    struct flash *f = arg;
    isp_session *s = isp_session_open();
    f->stage = "connect";
    f->progress = -1;
    f->worst = 0;
    int ok = s && isp_session_connect_device(s, f->where, f->serial) == 0;
    /* Both connected before either starts: the flashes run at once. */
    pthread_barrier_wait(f->connected);
    if (ok) {
        f->stage = "load";
        ok = isp_session_load_fd(s, f->image, "the image", NULL) == 0;
    }
    if (ok) {
        f->stage = "erase";
        ok = isp_session_erase_by_page(s, 0, ISP_APP_PAGES, 0) == 0 && (f->progress = follow(s, f)) == 100;
    }
    if (ok) {
        f->stage = "program";
        ok = isp_session_partial_program(s, 0, ISP_APP_SIZE) == 0 && (f->progress = follow(s, f)) == 100;
    }
    if (ok) {
        f->stage = "verify";
        ok = isp_session_verify_by_page(s, 0, ISP_APP_PAGES, 0) == 0 && (f->progress = follow(s, f)) == 100;
    }
    if (ok) f->stage = "flashed";
    f->kind = s ? isp_session_last_error_code(s) : ISP_ERR_SYSTEM;
    snprintf(f->error, sizeof f->error, "%s", s ? isp_session_last_error(s) : "no session");
    isp_session_close(s);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: two_sessions IMAGE WHERE SERIAL WHERE SERIAL\n");
        return 2;
    }
    int image = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (image < 0) {
        perror(argv[1]);
        return 2;
    }
    pthread_barrier_t connected;
    pthread_barrier_init(&connected, NULL, 2);
    struct flash flashes[2];
    memset(flashes, 0, sizeof flashes);
    pthread_t threads[2];
    for (int i = 0; i < 2; ++i) {
        flashes[i].image = image;
        flashes[i].where = argv[2 + 2 * i];
        flashes[i].serial = argv[3 + 2 * i];
        flashes[i].connected = &connected;
        if (pthread_create(&threads[i], NULL, run, &flashes[i]) != 0) {
            fprintf(stderr, "two_sessions: cannot start a thread\n");
            return 2;
        }
    }
    for (int i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
    for (int i = 0; i < 2; ++i)
        printf("%s %s %d %s %d %s\n", flashes[i].where, flashes[i].stage, (int)flashes[i].progress,
               isp_error_name(flashes[i].kind), (int)flashes[i].worst, flashes[i].error);
    printf("default %s\n", isp_error_name(isp_last_error_code()));
    pthread_barrier_destroy(&connected);
    close(image);
    return 0;
}

/* A stranger's program in plain C: controllers flashed at once with
   isp_session_flash(), each from its own thread through its own session,
   from one descriptor of the image, told through the callbacks.
   Usage: flash_each IMAGE WHERE SERIAL [WHERE SERIAL...]
   One line per controller on stdout, in the order given:
     <where> <result> <stage> <kind> <taken> <begun> <ended> <percent> <reason>
   result is 0 or -1 as isp_session_flash() returned; stage and kind the
   outcome's names ("-" for none); taken how many times the taken callback
   came; begun and ended the stages each callback named, in order, joined
   by commas ("-" for none); percent the highest progress told; reason the
   outcome's. Status 0 when it ran, 2 on a usage or system error. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ispdll.h"

struct flash {
    int image;
    const char *where, *serial;
    int32_t result, percent;
    int taken;
    char begun[128], ended[128];
    struct isp_flash_outcome outcome;
};

static void add(char *list, size_t size, int32_t stage) {
    size_t used = strlen(list);
    snprintf(list + used, size - used, "%s%s", used ? "," : "", isp_stage_name(stage));
}

static void taken(void *user, const struct isp_device_info *device, const struct isp_firmware_info *held) {
    struct flash *f = user;
    (void)held;
    if (strcmp(device->where, f->where) == 0) ++f->taken;
}
static void begun(void *user, int32_t stage) {
    add(((struct flash *)user)->begun, sizeof((struct flash *)user)->begun, stage);
}
static void ended(void *user, int32_t stage) {
    add(((struct flash *)user)->ended, sizeof((struct flash *)user)->ended, stage);
}
static void progress(void *user, int32_t stage, int32_t percent) {
    struct flash *f = user;
    (void)stage;
    if (percent > f->percent) f->percent = percent;
}
static int32_t stop_now(void *user) {
    (void)user;
    return 0;
}

static void *run(void *arg) {
    struct flash *f = arg;
    isp_session *s = isp_session_open();
    f->result = -1;
    if (!s) return NULL;
    if (isp_session_load_fd(s, f->image, "the image", NULL) == 0) {
        struct isp_flash_callbacks cb = {taken, begun, ended, progress, stop_now, f};
        struct isp_flash_options options;
        memset(&options, 0, sizeof options);
        options.size = sizeof options;
        f->result = isp_session_flash(s, f->where, f->serial, &options, &cb, &f->outcome);
    } else {
        snprintf(f->outcome.reason, sizeof f->outcome.reason, "%s", isp_session_last_error(s));
    }
    isp_session_close(s);
    return NULL;
}

static const char *or_dash(const char *text) { return *text ? text : "-"; }

int main(int argc, char **argv) {
    if (argc < 4 || argc % 2 != 0) {
        fprintf(stderr, "usage: flash_each IMAGE WHERE SERIAL [WHERE SERIAL...]\n");
        return 2;
    }
    int image = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (image < 0) {
        perror(argv[1]);
        return 2;
    }
    const int n = (argc - 2) / 2;
    struct flash *flashes = calloc((size_t)n, sizeof *flashes);
    pthread_t *threads = calloc((size_t)n, sizeof *threads);
    if (!flashes || !threads) return 2;
    for (int i = 0; i < n; ++i) {
        flashes[i].image = image;
        flashes[i].where = argv[2 + 2 * i];
        flashes[i].serial = argv[3 + 2 * i];
        if (pthread_create(&threads[i], NULL, run, &flashes[i]) != 0) {
            fprintf(stderr, "flash_each: cannot start a thread\n");
            return 2;
        }
    }
    for (int i = 0; i < n; ++i) pthread_join(threads[i], NULL);
    for (int i = 0; i < n; ++i) {
        const struct flash *f = &flashes[i];
        printf("%s %d %s %s %d %s %s %d %s\n", f->where, (int)f->result, or_dash(isp_stage_name(f->outcome.stage)),
               f->outcome.kind ? isp_error_name(f->outcome.kind) : "-", f->taken, or_dash(f->begun), or_dash(f->ended),
               (int)f->percent, f->outcome.reason);
    }
    free(flashes);
    free(threads);
    close(image);
    return 0;
}

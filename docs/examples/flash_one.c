/* Flashes one controller with a .mtp file through libispdll: the controller
   attached (waiting up to 10 s for one), taken by its place and serial, its
   stages and progress on stderr, Ctrl+C stopping the flash cleanly.

     cc -std=c11 flash_one.c $(pkg-config --cflags --libs ispdll) -o flash_one
     ./flash_one FILE.mtp

   Status 0 when the controller was flashed and started its new program,
   1 when it was not (the stage and the reason on stderr), 2 on a usage
   error. */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <ispdll/ispdll.h>

static volatile sig_atomic_t interrupted;

static void on_sigint(int signo) { interrupted = signo; }

static void taken(void *user, const struct isp_device_info *device, const struct isp_firmware_info *held) {
    (void)user;
    (void)held;
    fprintf(stderr, "taken: %s, serial \"%s\", protocol %d\n", device->where, device->serial,
            (int)device->protocol_version);
}
static void stage_begun(void *user, int32_t stage) {
    (void)user;
    fprintf(stderr, "%s ...\n", isp_stage_name(stage));
}
static void stage_ended(void *user, int32_t stage) {
    (void)user;
    fprintf(stderr, "%s: done\n", isp_stage_name(stage));
}
static void progress(void *user, int32_t stage, int32_t percent) {
    (void)user;
    if (percent % 25 == 0) fprintf(stderr, "  %s %d%%\n", isp_stage_name(stage), (int)percent);
}
/* Asked before each stage and at least every 100 ms while one runs. */
static int32_t stop_now(void *user) {
    (void)user;
    return interrupted;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: flash_one FILE.mtp\n");
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sigaction(SIGINT, &sa, NULL);

    isp_session *session = isp_session_open();
    if (!session) {
        fprintf(stderr, "flash_one: cannot open a session\n");
        return 1;
    }
    int status = 1;
    struct isp_device_entry found[2];
    int32_t count = -1;
    if (isp_session_load_file(session, argv[1], NULL) != 0) {
        fprintf(stderr, "flash_one: %s\n", isp_session_last_error(session));
    } else if (isp_session_wait_device(session, NULL, 10000) != 0 ||
               (count = isp_session_list_devices(session, found, 2)) < 1) {
        fprintf(stderr, "flash_one: no controller: %s\n",
                count < 0 ? isp_session_last_error(session) : "none came in 10 s");
    } else if (count > 1) {
        fprintf(stderr, "flash_one: %d controllers attached; plug in one alone\n", (int)count);
    } else {
        struct isp_flash_options options;
        memset(&options, 0, sizeof options);
        options.size = sizeof options; /* the rest 0: a real flash, no older file */
        struct isp_flash_callbacks callbacks = {taken, stage_begun, stage_ended, progress, stop_now, NULL};
        struct isp_flash_outcome outcome;
        if (isp_session_flash(session, found[0].where, found[0].serial, &options, &callbacks, &outcome) == 0) {
            printf("flashed %s\n", found[0].where);
            status = 0;
        } else {
            fprintf(stderr, "flash_one: %s failed (%s): %s\n", isp_stage_name(outcome.stage),
                    isp_error_name(outcome.kind), outcome.reason);
        }
    }
    isp_session_close(session);
    return status;
}

/*
 * ispdll - in-system programming of the Tessaro controller's HID bootloader.
 *
 * The calls without a session (ConnectToBootloader() ... isp_check_firmware())
 * drive the library's one default session: one bootloader connection and one
 * firmware image per process. Each is called from one thread at a time (the
 * caller's thread); erase, program and verify run on a worker thread of the
 * library and are followed with GetTransProgress(). Since 1.3 a program may
 * open any number of sessions more (isp_session_open()), each with its own
 * connection, image, last error, notes, progress and allowance, and drive
 * each from its own thread at the same time; a session shares nothing with
 * another or with the default session.
 *
 * Results are 32-bit integers. -1 always means failure; isp_last_error() then
 * says why, naming the step that failed, and isp_last_error_code() gives the
 * kind of failure (ISP_ERR_*) for programs.
 *
 * How long a call may block: every exchange with the device has a timeout
 * and a bounded number of retries, so no function blocks for longer than a
 * few seconds, with two exceptions. The three waits, isp_wait_progress(),
 * isp_wait_device() and isp_wait_device_change(), block for as long as their
 * caller asks (timeout_ms); isp_session_flash() is a whole flash, its
 * stages one after another, each within its own bound. The looks at every controller,
 * isp_list_devices() and ConnectToBootloader(), take up to about a second
 * for each controller that does not answer.
 *
 * Every call that looks for controllers (the lists, the connects, the waits)
 * fails with ISP_ERR_SYSTEM when the look itself cannot be made whole for
 * want of a resource (out of descriptors: "cannot look for controllers:
 * virtual bus: DIR/x.dev: Too many open files"): it never answers "no
 * controller" for one that may be there.
 *
 * Device geometry: the application region is 246 pages of 64 bytes, 15744
 * bytes from address 0. The bootloader's own pages follow it and can never be
 * erased or written through this library.
 */
#ifndef ISPDLL_H
#define ISPDLL_H

#include <stddef.h>
#include <stdint.h>

#if defined(ISPDLL_BUILDING)
#define ISP_API __attribute__((visibility("default")))
#else
#define ISP_API
#endif

/** The version of this header, the project's (isp_version() gives the
    library's at run time). ISPDLL_VERSION >= ISPDLL_MAKE_VERSION(1, 1, 0)
    says that isp_last_error_code(), isp_error_name() and
    isp_wait_device_change() are there; ISPDLL_MAKE_VERSION(1, 2, 0), that
    isp_get_firmware_info(), isp_allow_older() and isp_check_firmware() are;
    ISPDLL_MAKE_VERSION(1, 3, 0), that the isp_session_* calls are;
    ISPDLL_MAKE_VERSION(1, 4, 0), that isp_session_get_file_facts(),
    isp_session_flash() and isp_stage_name() are. */
#define ISPDLL_VERSION_MAJOR 1
#define ISPDLL_VERSION_MINOR 4
#define ISPDLL_VERSION_PATCH 0
#define ISPDLL_MAKE_VERSION(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))
#define ISPDLL_VERSION ISPDLL_MAKE_VERSION(ISPDLL_VERSION_MAJOR, ISPDLL_VERSION_MINOR, ISPDLL_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/** Pages in the application region. */
#define ISP_APP_PAGES 246
/** Bytes per flash page. */
#define ISP_PAGE_SIZE 64
/** Bytes in the application region (ISP_APP_PAGES * ISP_PAGE_SIZE). */
#define ISP_APP_SIZE 15744

/** ExecuteProgramFrom() targets. */
#define ISP_START_BOOTLOADER 1  /* restart into the bootloader */
#define ISP_START_APPLICATION 2 /* start the user program */

/** Finds the controller and opens the bootloader connection.

    Real controllers (USB HID, vendor 0x04D9, product 0x8022) are tried first,
    then emulated ones on the local virtual bus; within each kind in the
    order of their hidraw node or bus socket, numbers in it compared by value
    (/dev/hidraw2 before /dev/hidraw10, emu-999 before emu-1000), the order
    isp_list_devices() gives. The first that answers the info handshake with
    the expected geometry is taken; one in use by another program is passed
    over. isp_connect_device() picks one by name.

    Returns 0 when connected, -1 when no device was found or none answered.
    A controller that another program holds is refused at once, and
    isp_last_error() names its link and, where the link can tell, the
    holder's process id ("in use by another program (pid N)"). A real
    controller whose hidraw node this user may not open is named, with a
    pointer to the udev rule that grants access.
    isp_last_error_code() then gives ISP_ERR_NO_DEVICE when no controller is
    attached, else the kind of the first controller's failure in that order
    (ISP_ERR_IN_USE, ISP_ERR_ACCESS, ISP_ERR_TIMEOUT...).
    An existing connection is closed first. Takes up to about a second for
    each controller tried that does not answer. */
ISP_API int32_t ConnectToBootloader(void);

/** Closes the connection, aborting an operation still under way (the
    device is told to drop an unfinished program session). Safe to call
    while an operation runs; returns within about a second.
    Returns 0, also when there was no connection. */
ISP_API int32_t DisConnectBootloader(void);

/** Reads and checks a whole .mtp firmware file and keeps its image.

    On success returns 0 and writes, through each non-null pointer:
    imageSize     - bytes of image data;
    firstAddress  - address of the first image byte in the application region;
    lastAddress   - address of the last image byte;
    crc32         - CRC-32 of the image data (as a signed 32-bit value);
    pageCount     - pages the image touches;
    formatVersion - version of the file's format (1 or 2).
    The trusted public keys are read afresh at every call (the folder
    CORVANE_TRUSTED_KEYS names, else /usr/share/corvane/keys and
    /etc/corvane/keys). A signature that does not hold for the key it
    carries refuses the file (ISP_ERR_BAD_SIGNATURE); when at least one
    trusted key is installed, a file with no signature by one of them that
    holds is refused (ISP_ERR_UNTRUSTED), unsigned and format 1 files
    included; a file that is not a valid .mtp is ISP_ERR_BAD_FILE.
    On failure returns -1, writes nothing, and keeps the image accepted before
    (if any); isp_last_error() names the file and why. The library copies what it needs; path stays the caller's. */
ISP_API int32_t LoadFile(const char *path, int32_t *imageSize, int32_t *firstAddress, int32_t *lastAddress,
                         int32_t *crc32, int32_t *pageCount, int32_t *formatVersion);

/** Starts erasing pageCount pages from startPage. flags must be 0.
    Returns 0 when under way (follow it with GetTransProgress), -1 at once
    when not connected, the range leaves the application region, flags is not
    0, another operation is still running, or the loaded file does not fit
    the controller (another board, an older version: see
    isp_get_firmware_info()); then nothing is erased. */
ISP_API int32_t EraseByPage(int32_t startPage, int32_t pageCount, int32_t flags);

/** Starts writing length bytes of the loaded image, from startAddress, into
    the device. Bytes past the image's end are written erased (0xFF).
    startAddress and length must be multiples of ISP_PAGE_SIZE.
    Returns 0 when under way, -1 at once when not connected, no image is
    loaded, the range is outside the region or misaligned, or another
    operation is running. */
ISP_API int32_t PartialProgram(int32_t startAddress, int32_t length);

/** Starts comparing pageCount pages from startPage of the device's flash with
    the loaded image (the device computes a SHA-256 of its flash, or with a
    controller of protocol 1 a CRC-32). flags must be 0. The device allows the user program to start only after a verify of
    the whole region that matched.
    Returns 0 when under way, -1 at once on the preconditions of
    PartialProgram(); a mismatch shows as progress -1. Since 1.3, a verify
    of the whole region that passes makes the image's version the one the
    controller holds (see isp_get_firmware_info()): a second flash on the
    same connection is checked against what is there now. */
ISP_API int32_t VerifyByPage(int32_t startPage, int32_t pageCount, int32_t flags);

/** Progress of the operation last started: 0..99 while it runs, 100 once it
    has finished successfully, -1 once it has failed (isp_last_error() says
    why) and also when no operation was ever started. */
ISP_API int32_t GetTransProgress(void);

/** Prepares the device to leave the bootloader for target
    (ISP_START_APPLICATION or ISP_START_BOOTLOADER). The device refuses to
    start an application whose last programming was not verified in full.
    Returns 0 when the device agreed, -1 otherwise. */
ISP_API int32_t ExecuteProgramFrom(int32_t target);

/** Makes the device leave its bootloader for the target prepared by
    ExecuteProgramFrom(), and closes the connection (the device detaches).
    Returns 0 when the device confirmed, -1 otherwise. */
ISP_API int32_t SwitchToUserProgram(void);

/* ---- Extras for tools and tests ---- */

/** Waits until GetTransProgress() would return something other than `last`,
    or until timeout_ms milliseconds have passed, and returns the progress
    then. Lets a tool follow an operation without polling. Blocks for at most
    timeout_ms, as the other waits do. */
ISP_API int32_t isp_wait_progress(int32_t last, int32_t timeout_ms);

/** Text of the last failure, naming the step that failed ("" when none).
    The pointer stays valid until the next call of this function on the same
    thread; the library owns the memory.

    The last failure is that of the most recent call that returned -1 on the
    caller's thread; calls that succeed leave it as it was. An operation
    running on the library's worker keeps its failure apart and never
    overwrites the caller's: it becomes the last failure when
    GetTransProgress() or isp_wait_progress() reports it by returning -1
    (each time they do). isp_reset() clears both. */
ISP_API const char *isp_last_error(void);

/** Kinds of failure, for programs; isp_last_error() has the sentence for
    people. The values are stable: new kinds get new numbers. */
#define ISP_ERR_NONE 0            /* no failure since load or isp_reset() */
#define ISP_ERR_NOT_CONNECTED 1   /* the call needs a connection; there is none */
#define ISP_ERR_NO_DEVICE 2       /* no controller attached, none at that where, or none came in time */
#define ISP_ERR_ACCESS 3          /* this user may not open the controller */
#define ISP_ERR_IN_USE 4          /* another program holds the controller */
#define ISP_ERR_GONE 5            /* the controller went away (unplugged, reset) */
#define ISP_ERR_TIMEOUT 6         /* the controller stopped answering */
#define ISP_ERR_GARBLED 7         /* the controller's answer was no valid reply */
#define ISP_ERR_REFUSED 8         /* the controller refused (flash error, application not verified...) */
#define ISP_ERR_VERIFY_MISMATCH 9 /* the flash differs from the image */
#define ISP_ERR_UNSUPPORTED 10    /* a controller of another geometry or protocol */
#define ISP_ERR_BAD_FILE 11       /* LoadFile() refused the file */
#define ISP_ERR_NO_IMAGE 12       /* the call needs an image; none is loaded */
#define ISP_ERR_NOT_PREPARED 13   /* SwitchToUserProgram() before a successful ExecuteProgramFrom() */
#define ISP_ERR_BAD_ARGUMENT 14   /* an argument out of range, misaligned or null */
#define ISP_ERR_BUSY 15           /* another operation is still running */
#define ISP_ERR_CANCELLED 16      /* aborted by DisConnectBootloader() or isp_reset() */
#define ISP_ERR_SYSTEM 17         /* the system refused something else, or ran out (descriptors) */
#define ISP_ERR_UNTRUSTED 18      /* trusted keys are installed and no signature by one of them holds */
#define ISP_ERR_BAD_SIGNATURE 19  /* a signature in the file does not hold for its own key */
#define ISP_ERR_WRONG_BOARD 20    /* the file is for another board than the controller's */
#define ISP_ERR_OLDER_FIRMWARE 21 /* the file is older than the application the controller holds */
/* Since 1.3, given by the isp_session_* calls only: */
#define ISP_ERR_WRONG_SERIAL 22 /* another controller than the one chosen answers at that where */
#define ISP_ERR_NOT_VERIFIED \
    23 /* the controller refused to start an application not verified since it
                                   was last programmed (ISP_ERR_REFUSED from ExecuteProgramFrom()) */
#define ISP_ERR_LAST ISP_ERR_NOT_VERIFIED

/** Kind of the last failure (the one isp_last_error() describes): one of
    ISP_ERR_*, ISP_ERR_NONE when there was none. */
ISP_API int32_t isp_last_error_code(void);

/** A short, stable name for a kind of failure, lower case with hyphens
    ("in-use" for ISP_ERR_IN_USE, "none" for ISP_ERR_NONE), the word
    corvane-cli --json gives as "reason"; "unknown" for a value that is no
    kind. The string is static; the caller never frees it. */
ISP_API const char *isp_error_name(int32_t code);

/** What the connected device reported in the handshake. */
struct isp_device_info {
    int32_t protocol_version;
    int32_t bootloader_version;
    int32_t page_size;
    int32_t app_pages;
    int32_t flash_size;
    int32_t app_valid; /* 1: the device holds a verified application */
    int32_t emulated;  /* 1: found on the local virtual bus */
    char where[256];   /* the hidraw path or the virtual bus socket */
    char serial[64];   /* USB serial number, "" when it has none (its first
                          63 bytes, as in isp_device_entry) */
};

/** Fills *info for the current connection. Returns 0, or -1 when not
    connected. */
ISP_API int32_t isp_get_device_info(struct isp_device_info *info);

/** The image LoadFile() last accepted, in the order of LoadFile()'s outputs. */
struct isp_image_info {
    int32_t image_size;
    int32_t first_address;
    int32_t last_address;
    int32_t crc32;
    int32_t page_count;
    int32_t format_version;
};

/** Fills *info for the image the library holds. Returns 0, or -1 when no
    image is loaded. */
ISP_API int32_t isp_get_image_info(struct isp_image_info *info);

/** The library's version, e.g. "1.1.0", for tools that print it. The
    string is static; the caller never frees it. */
ISP_API const char *isp_version(void);

/** Closes the connection and forgets the loaded image and the last error, as
    after the library was loaded. For tests and tools that run several
    sessions in one process. Returns 0. */
ISP_API int32_t isp_reset(void);

/** One attached controller, as isp_list_devices() found it. */
struct isp_device_entry {
    char where[256];            /* the hidraw node or the virtual bus socket */
    char serial[64];            /* USB serial number, "" when it has none;
                                   its first 63 bytes: isp_device_serial()
                                   gives a longer one whole */
    int32_t emulated;           /* 1: on the local virtual bus */
    int32_t bootloader_version; /* -1 when it could not be asked */
    int32_t app_valid;          /* 1 verified application, 0 none, -1 unknown */
    char problem[256];          /* why it could not be asked ("in use by
                                   another program", no permission on the
                                   node...), "" when it answered */
};

/** Lists every attached controller in the order ConnectToBootloader() tries
    them, asking each for its handshake and letting go of it again (the one
    this process is connected to is described from its connection).
    Writes up to capacity entries and returns how many controllers are
    attached, which may be more than capacity; -1 when entries is null with
    a capacity above 0, or when the look failed (ISP_ERR_SYSTEM). Takes up
    to about a second for each controller that does not answer. */
ISP_API int32_t isp_list_devices(struct isp_device_entry *entries, int32_t capacity);

/** Opens the bootloader connection to the controller at where (the where
    of an isp_device_entry). Otherwise as ConnectToBootloader(): an existing
    connection is closed first; returns 0 when connected, -1 when no
    controller is there or it did not answer. */
ISP_API int32_t isp_connect_device(const char *where);

/** Waits until a controller is attached: any when which is NULL or "",
    else the one whose serial number or where equals which. Woken by the
    virtual bus and by udev as devices arrive; nothing polls while both can
    be watched. When one cannot (no inotify instance left, no udev monitor,
    the bus folder removed), it looks again every 250 ms instead, watches
    the bus folder again once it is back, and isp_last_notes() says so.
    Returns 0 as soon as it is there (at once if it already is), -1 when
    timeout_ms milliseconds passed first. Blocks for as long as its caller
    asks, as the other waits do. */
ISP_API int32_t isp_wait_device(const char *which, int32_t timeout_ms);

/* ---- Since 1.1 ---- */

/** The whole USB serial number of the controller at where (the where of an
    isp_device_entry or isp_device_info). The serial fields of those
    structures hold at most 63 bytes, and USB allows serials of 126
    characters: a serial that fills its field (63 bytes) may have been cut
    there, and this call gives it whole. Writes up to size - 1 bytes and a
    terminating NUL (nothing when size is 0) and returns the serial's whole
    length in bytes, so that a caller whose room was short calls again with
    length + 1; -1 when no controller is at where, or serial is null with a
    size above 0. */
ISP_API int32_t isp_device_serial(const char *where, char *serial, int32_t size);

/** What the last look for controllers (isp_list_devices(),
    ConnectToBootloader(), isp_connect_device(), isp_wait_device()) passed
    over or had to do without, for a tool's verbose output: each entry of the
    virtual bus that was not taken as a device ("virtual bus: passed over
    DIR/x.dev: a FIFO, not a file", or a description nobody holds any more),
    and a wait that could not watch for arrivals and looked again on a
    timer; and, since 1.2, what the trusted-key folders held that is no key
    at the last LoadFile() ("trusted keys: FOLDER/NAME: is a FIFO, not a
    regular file; passed over"). One note per line, each ending in a
    newline; "" when nothing.
    These are no failures: the calls succeed or fail as they did. The
    pointer stays valid as isp_last_error()'s does. */
ISP_API const char *isp_last_notes(void);

/** Waits until the controllers attached differ from the known_count entries
    of known, compared by where and serial: one not among them has arrived,
    or one of them has gone. Woken by the virtual bus and by udev as devices
    come and go; nothing polls. Then writes up to capacity entries for the
    controllers attached now, in the order of isp_list_devices(), without
    asking any of them (bootloader_version and app_valid are -1, problem is
    ""), so that a controller another process is flashing is not disturbed.
    known and attached may be the same array. Of known, only where and
    serial are read, each within its field's size: a field with no NUL is
    taken whole, its full size.
    Returns how many controllers are attached (which may be more than
    capacity), as soon as the set differs (at once if it already does);
    -1 when timeout_ms milliseconds passed first (ISP_ERR_NO_DEVICE), or
    when known is null with a known_count above 0 or attached null with a
    capacity above 0 (ISP_ERR_BAD_ARGUMENT). A
    controller unplugged and plugged again between two looks of the library
    is not seen to have gone; one whose process ends without unplugging
    (killed) is seen to go as its description is let go. Blocks for as long
    as its caller asks, as the other waits do. */
ISP_API int32_t isp_wait_device_change(const struct isp_device_entry *known, int32_t known_count,
                                       struct isp_device_entry *attached, int32_t capacity, int32_t timeout_ms);

/* ---- Since 1.2 ---- */

/** isp_get_firmware_info() which: the application the connected controller
    holds, or the firmware file LoadFile() last accepted. */
#define ISP_FIRMWARE_HELD 1
#define ISP_FIRMWARE_FILE 2

/** What a firmware is and is for. */
struct isp_firmware_info {
    int32_t says;          /* 0: a controller of protocol 1, which tells
                              neither board nor version (both unknown) */
    int32_t board;         /* the controller's board; for a file the board it
                              is for, 0 for any; -1 when not said */
    int32_t version_known; /* 1: major.minor.patch hold the version; 0: none
                              held, the controller does not know it, or a
                              file of format 1 */
    int32_t major, minor, patch;
};

/** Fills *info for which (ISP_FIRMWARE_HELD or ISP_FIRMWARE_FILE). Returns
    0; -1 when which is neither, not connected (HELD) or no file is loaded
    (FILE).

    Before EraseByPage() or PartialProgram() touches a controller of
    protocol 2, the library checks the loaded file against it: a file whose
    board is not 0 and is not the controller's fails with
    ISP_ERR_WRONG_BOARD; a file whose version is older than the version of
    the application the controller holds fails with ISP_ERR_OLDER_FIRMWARE,
    unless isp_allow_older() allowed it (the same version is no older).
    Either way nothing was erased or written. A file or a controller that
    has no version is not compared; a controller of protocol 1 is not
    checked. */
ISP_API int32_t isp_get_firmware_info(int32_t which, struct isp_firmware_info *info);

/** allow != 0: flash files older than the application the controller holds
    (a deliberate downgrade); 0, as after load or isp_reset(): refuse them.
    Returns 0. */
ISP_API int32_t isp_allow_older(int32_t allow);

/** Checks the loaded file against the connected controller as
    EraseByPage() would (board, version), touching nothing: for a tool's
    dry run. Returns 0 when a flash would go ahead, -1 with the same failure
    EraseByPage() would give, or when not connected or no file is loaded. */
ISP_API int32_t isp_check_firmware(void);

/* ---- Since 1.3: sessions ---- */

/** One session: a connection, an image, and the state of the calls made
    through it (last error, notes, progress, allowance). Opaque; made by
    isp_session_open(), ended by isp_session_close().

    Every call below takes a session first and behaves as the call of the
    same name without one (ConnectToBootloader() for
    isp_session_connect_to_bootloader(), and so on), on that session alone:
    its failures are kept in the session (isp_session_last_error(),
    isp_session_last_error_code()) and never become another session's, nor
    those isp_last_error() gives; its texts start with the session call's
    name ("isp_session_erase_by_page: ..."). A session is used from one
    thread at a time (any thread, one after another); different sessions
    may be used from different threads at the same time. The bounds on
    blocking are those of the call without a session. A session pointer
    that is NULL, or no session of isp_session_open(), is undefined
    behaviour, as a FILE * would be. */
typedef struct isp_session isp_session;

/** A new session, not connected, with no image, no failure, older
    firmware refused. Returns NULL only when memory ran out. Never blocks. */
ISP_API isp_session *isp_session_open(void);

/** Ends the session: closes its connection (aborting an operation still
    under way, as isp_session_disconnect_bootloader()), forgets its image and
    frees it. session may be NULL (nothing is done). Returns within about a
    second. After it, the pointer and every string the session gave are
    invalid. */
ISP_API void isp_session_close(isp_session *session);

/** As ConnectToBootloader(): the first controller that answers. 0 when
    connected, -1 with the reason in isp_session_last_error(). */
ISP_API int32_t isp_session_connect_to_bootloader(isp_session *session);

/** Opens the controller at where (the where of an isp_device_entry), and
    only while the controller answering there has the serial number serial:
    the serial it was chosen by. serial NULL takes whoever is there, as
    isp_connect_device(); "" is a controller that has no serial. The serial
    is that of the controller whose link was opened, read after the open:
    one plugged in at that where since it was chosen (another node or socket
    of the same name) is let go before anything is sent to it, -1 with
    ISP_ERR_WRONG_SERIAL and a text naming where and both serials
    ("WHERE: another controller answers there, serial "BBB", not "AAA" as
    chosen: nothing was sent to it"). Otherwise as isp_connect_device(): an
    existing connection is closed first; 0 when connected, -1 when no
    controller is there or it did not answer. Takes up to about a second. */
ISP_API int32_t isp_session_connect_device(isp_session *session, const char *where, const char *serial);

/** As DisConnectBootloader(). Returns 0. */
ISP_API int32_t isp_session_disconnect_bootloader(isp_session *session);

/** As LoadFile(), its outputs in *info (may be NULL) instead of six
    pointers. 0 when accepted, -1 with the reason (the file named, the kind
    ISP_ERR_BAD_FILE, ISP_ERR_BAD_SIGNATURE or ISP_ERR_UNTRUSTED); the image
    accepted before is kept then. */
ISP_API int32_t isp_session_load_file(isp_session *session, const char *path, struct isp_image_info *info);

/** As isp_session_load_file(), from the size bytes of a .mtp file in
    memory: the same checks (format, signatures against the trusted keys
    read afresh, board and version facts kept for the checks before a
    flash) and the same outputs. name says what the bytes are in a reason
    ("NAME: file is truncated ..."); NULL: "the image in memory". The
    library copies what it keeps; bytes stay the caller's. -1 when bytes is
    NULL with a size above 0 (ISP_ERR_BAD_ARGUMENT), or the bytes are
    refused. Never blocks beyond reading the trusted keys. */
ISP_API int32_t isp_session_load_image(isp_session *session, const void *bytes, size_t size, const char *name,
                                       struct isp_image_info *info);

/** As isp_session_load_image(), from the file open on fd: it must be a
    regular file (a memfd is one); it is read whole from its start, without
    moving the descriptor's offset, so one descriptor can be loaded by many
    sessions. The descriptor stays the caller's and open. name says what
    it is in a reason; NULL: "descriptor N". -1 when fd is negative
    (ISP_ERR_BAD_ARGUMENT), the file cannot be read, is not a regular file,
    is larger than any .mtp file can be (ISP_ERR_BAD_FILE), or is refused.
    Never blocks on a pipe or socket: those are refused at once. */
ISP_API int32_t isp_session_load_fd(isp_session *session, int fd, const char *name, struct isp_image_info *info);

/** Writes the SHA-256 of the loaded image's bytes (the image a file holds,
    without the erased bytes around it: the digest a format 2 file's header
    names) into the 32 bytes at digest, so that a tool can name what it
    wrote. 0, or -1 when no image is loaded (ISP_ERR_NO_IMAGE) or digest is
    NULL. Never blocks. */
ISP_API int32_t isp_session_get_image_sha256(isp_session *session, unsigned char digest[32]);

/** As EraseByPage(), PartialProgram() and VerifyByPage(): each starts its
    operation on the session's worker and returns 0, or -1 at once.

    A verify of the whole region (page 0, ISP_APP_PAGES pages) that passes
    makes the image's version what the controller holds, as VerifyByPage()
    does: a file loaded after it is checked against that version
    (ISP_FIRMWARE_HELD says it), not against what the controller held at
    the connect. */
ISP_API int32_t isp_session_erase_by_page(isp_session *session, int32_t startPage, int32_t pageCount, int32_t flags);
ISP_API int32_t isp_session_partial_program(isp_session *session, int32_t startAddress, int32_t length);
ISP_API int32_t isp_session_verify_by_page(isp_session *session, int32_t startPage, int32_t pageCount, int32_t flags);

/** As GetTransProgress() and isp_wait_progress(), for the session's
    operation; a -1 makes the operation's failure the session's last. */
ISP_API int32_t isp_session_get_trans_progress(isp_session *session);
ISP_API int32_t isp_session_wait_progress(isp_session *session, int32_t last, int32_t timeout_ms);

/** As ExecuteProgramFrom() and SwitchToUserProgram(). A controller that
    refuses to start an application not verified since it was last
    programmed gives ISP_ERR_NOT_VERIFIED (ExecuteProgramFrom() says
    ISP_ERR_REFUSED). */
ISP_API int32_t isp_session_execute_program_from(isp_session *session, int32_t target);
ISP_API int32_t isp_session_switch_to_user_program(isp_session *session);

/** The session's last failure as isp_last_error() says it: "CALL: reason",
    CALL the session call that failed. The pointer stays valid until the
    next call of this function on the session, or its close. */
ISP_API const char *isp_session_last_error(isp_session *session);

/** The same failure's reason alone, without the call's name that
    isp_session_last_error() starts with: for a tool that names the step in
    its own words. Valid as isp_session_last_error()'s pointer. */
ISP_API const char *isp_session_last_reason(isp_session *session);

/** The kind of the session's last failure: ISP_ERR_*, ISP_ERR_NONE when
    there was none. */
ISP_API int32_t isp_session_last_error_code(isp_session *session);

/** As isp_last_notes(), for the session's looks, waits and loads. Valid as
    isp_session_last_error()'s pointer. */
ISP_API const char *isp_session_last_notes(isp_session *session);

/** As isp_get_device_info(), isp_get_image_info() and
    isp_get_firmware_info(), for the session's connection and image. */
ISP_API int32_t isp_session_get_device_info(isp_session *session, struct isp_device_info *info);
ISP_API int32_t isp_session_get_image_info(isp_session *session, struct isp_image_info *info);
ISP_API int32_t isp_session_get_firmware_info(isp_session *session, int32_t which, struct isp_firmware_info *info);

/** As isp_allow_older() and isp_check_firmware(), for the session alone. */
ISP_API int32_t isp_session_allow_older(isp_session *session, int32_t allow);
ISP_API int32_t isp_session_check_firmware(isp_session *session);

/** As isp_reset(), for the session alone. Returns 0. */
ISP_API int32_t isp_session_reset(isp_session *session);

/** As isp_list_devices(), isp_wait_device(), isp_device_serial() and
    isp_wait_device_change(), their failures and notes the session's. */
ISP_API int32_t isp_session_list_devices(isp_session *session, struct isp_device_entry *entries, int32_t capacity);
ISP_API int32_t isp_session_wait_device(isp_session *session, const char *which, int32_t timeout_ms);
ISP_API int32_t isp_session_device_serial(isp_session *session, const char *where, char *serial, int32_t size);
ISP_API int32_t isp_session_wait_device_change(isp_session *session, const struct isp_device_entry *known,
                                               int32_t known_count, struct isp_device_entry *attached, int32_t capacity,
                                               int32_t timeout_ms);

/* ---- Since 1.4 ---- */

/** The most signatures a firmware file holds, and the bytes of a key id. */
#define ISP_MAX_SIGNERS 8
#define ISP_KEY_ID_SIZE 8

/** What the loaded file is, taken from the very bytes the load read and
    checked, so that a tool names what it flashes without reading the file
    again. A signer is a key whose signature holds in the file and which the
    load trusted (installed and not revoked): a signature that holds by a
    key not trusted, or revoked, is not a signer. */
struct isp_file_facts {
    unsigned char file_sha256[32];  /* of the whole file, as sha256sum gives it */
    unsigned char image_sha256[32]; /* of the image alone, as
                                       isp_session_get_image_sha256() */
    int32_t file_size;              /* bytes of the whole file */
    int32_t image_size;             /* bytes of the image */
    int32_t format_version;         /* 1 or 2 */
    int32_t board;                  /* the board it is for, 0 for any */
    int32_t version_known;          /* 1: major.minor.patch hold its version;
                                       0: none (a file of format 1) */
    int32_t major, minor, patch;
    int32_t signer_count;           /* signers[0] .. signers[signer_count - 1] */
    unsigned char signers[ISP_MAX_SIGNERS][ISP_KEY_ID_SIZE]; /* their key ids,
                                       in the file's order */
};

/** Fills *facts for the file the session last accepted (isp_session_load_file(),
    isp_session_load_image() or isp_session_load_fd()). Returns 0; -1 when no
    file is loaded (ISP_ERR_NO_IMAGE) or facts is NULL (ISP_ERR_BAD_ARGUMENT),
    the reason in isp_session_last_error(). Reads nothing and never blocks:
    the facts are those of the load, the keys as the load read them. */
ISP_API int32_t isp_session_get_file_facts(isp_session *session, struct isp_file_facts *facts);

/* A whole flash in one call. */

/** The stages of a flash, in their order; each has a stable name
    (isp_stage_name()), the word corvane-cli prints and its records keep. */
#define ISP_STAGE_NONE 0    /* no stage: the flash is done */
#define ISP_STAGE_CONNECT 1 /* the controller taken at its where, by its serial */
#define ISP_STAGE_CHECK 2   /* the file against the controller: board, version */
#define ISP_STAGE_ERASE 3
#define ISP_STAGE_PROGRAM 4
#define ISP_STAGE_VERIFY 5
#define ISP_STAGE_START 6 /* the user program started */
#define ISP_STAGE_LOAD 7  /* a tool's load of the file before a flash; isp_session_flash() never gives it */
#define ISP_STAGE_LAST ISP_STAGE_LOAD

/** "connect", "check", "erase", "program", "verify", "start", "load"; ""
    for ISP_STAGE_NONE and for a value that is no stage. The string is
    static; the caller never frees it. */
ISP_API const char *isp_stage_name(int32_t stage);

/** What isp_session_flash() does beyond the flash itself. Set size to
    sizeof(struct isp_flash_options), and the rest to 0 for the defaults: a
    library that knows a longer struct reads only the fields that size
    covers, so fields added later keep their default for older programs. */
struct isp_flash_options {
    size_t size;
    int32_t dry_run;     /* 1: connect and check, then let go: nothing is erased or written */
    int32_t allow_older; /* 1: as isp_session_allow_older(session, 1), for this flash */
};

/** How a flash tells its caller what it does, in the manner of a loop that
    takes its policy as callbacks: each is called on the caller's thread,
    from inside isp_session_flash(), with user as given; any may be NULL.
    A callback must not call the session it is told about. */
struct isp_flash_callbacks {
    /* The controller is connected: what it said at the handshake, and what
       it holds (held NULL when the library cannot say). */
    void (*taken)(void *user, const struct isp_device_info *device, const struct isp_firmware_info *held);
    /* A stage (ISP_STAGE_*) begins, and ends having succeeded. */
    void (*stage_begun)(void *user, int32_t stage);
    void (*stage_ended)(void *user, int32_t stage);
    /* The percent (0..100) of the erase, program or verify under way, once
       for each change. */
    void (*progress)(void *user, int32_t stage, int32_t percent);
    /* Asked before each stage (but the check, which sends nothing) and at
       least every 100 ms while an erase, program or verify runs:
       non-zero stops the flash (the operation under way is aborted and the
       controller let go) and is kept in the outcome's stopped. */
    int32_t (*stop_now)(void *user);
    void *user;
};

/** How a flash ended. */
struct isp_flash_outcome {
    int32_t stage;     /* ISP_STAGE_*: the stage that failed or was stopped; ISP_STAGE_NONE when done */
    int32_t kind;      /* ISP_ERR_*: why; ISP_ERR_NONE when done, ISP_ERR_CANCELLED when stopped */
    int32_t stopped;   /* what stop_now returned when it stopped the flash, else 0 */
    char reason[1024]; /* the reason, as isp_session_last_reason() says it (cut to fit; that
                          call has it whole); "" when done */
};

/** The whole flash of one controller with the image the session holds
    (isp_session_load_file() and its kin), in one call: connect to the
    controller at where, only while the one answering there has the serial
    serial (as isp_session_connect_device(): one that does not is let go
    before anything is sent to it, ISP_ERR_WRONG_SERIAL); check the file
    against it (board, version: as isp_session_check_firmware()); erase,
    program and verify the whole application region; start the user
    program. The controller's trust in the file was settled at the load.
    options and callbacks may be NULL (the defaults; no callbacks).

    Returns 0 when the controller was flashed and started (with dry_run,
    when the check passed, the controller let go untouched); -1 when a
    stage failed or stop_now stopped it: the connection is closed, and
    *outcome (when outcome is not NULL) names the stage, the kind and the
    reason, which are also the session's last failure
    (isp_session_last_error() starts with "isp_session_flash: "). A stage
    before the erase that fails or is stopped leaves the controller as it
    was. -1 at once, with the stage ISP_STAGE_CHECK, when no image is
    loaded (ISP_ERR_NO_IMAGE), and, with ISP_STAGE_NONE, when where is
    NULL or options->size is too small for its first fields
    (ISP_ERR_BAD_ARGUMENT).

    How long it blocks: each stage within the bound of the call of its own
    (a connect about a second, an exchange a few seconds at most, erase,
    program and verify as long as the device takes, each reply within its
    timeout), so about five seconds and the stages' working time; a
    non-zero stop_now ends it within about a second more. */
ISP_API int32_t isp_session_flash(isp_session *session, const char *where, const char *serial,
                                  const struct isp_flash_options *options, const struct isp_flash_callbacks *callbacks,
                                  struct isp_flash_outcome *outcome);

#ifdef __cplusplus
}
#endif

#endif /* ISPDLL_H */

// usb_chip: a USB serial chip played over FunctionFS in a kernel stage guest, so that the chip's
// real Linux driver (ch341, cp210x, pl2303, ftdi_sio) binds to it on the guest's dummy_hcd, with a
// Modbus device on the chip's far side.
//
//   usb_chip --chip NAME --ffs DIR --log FILE [--hold-ms MS] [--stream FILE] [--play FILE]
//            [--unit 1] [--coils LIST] [--discrete LIST] [--holding LIST] [--input LIST]
//   usb_chip --chip NAME --ids      prints the chip's vendor, product and bcdDevice, for its
//                                   gadget: "0x1a86 0x7523 0x0264"
//   usb_chip --sweep DEVICE LOG SPEED...   the chip's port's speed sweep (sweep.h)
//   usb_chip --tty TTY --log FILE [--stream FILE] [--play FILE] [tables]
//                                   the device alone, on a tty: the device end of the kernel's
//                                   own CDC-ACM gadget function, which records the line coding
//                                   it is sent and tells it to nobody, so no line is logged
//
// NAME is a chip of chips.h (ch340, ch340-27, cp2102, cp2102-clone, pl2303, ft232r); DIR a
// FunctionFS mount of a gadget function. usb_chip writes the chip's descriptors into DIR/ep0,
// whereupon the endpoint files DIR/ep1.. appear and the gadget may be bound to a device
// controller; then it answers the driver's control requests as the chip would and serves the bulk
// endpoints as the device (modbus_device.h, with the tables the options give, as for the stage's
// simulated device). SIGUSR1 makes the device write the file of --stream into the line, in
// batches with pauses between them, as a busy device would. When the file of --play is there, the
// device plays the answer it holds (modbus_device.h's PlayedAnswer) to the next whole request
// instead of answering it, and removes the file: what comes later is not answered so (a tty that
// echoes once the tool has put its former settings back). The gadget unbound from its controller
// is the chip unplugged: what the device says meanwhile is lost, and the chip comes back as it
// powers up.
//
// What the device says crosses the line at the rate and framing the chip runs (or ran last, while
// unplugged): the chip has each byte once its last bit is in, and holds it as chips.h says until a
// packet carries it to the host, each packet a transfer of its own. An FT232R's packets follow its
// latency timer, which the driver sets; the other chips hold what they have until their line has
// been quiet MS milliseconds (--hold-ms; 0, the default, hands each byte over once it is in). What
// the host writes reaches the device at once.
//
// FILE gets a line each time the line the chip runs changes, "line 19200 8 E 1" (its speed in
// bit/s as the chip's clock and divisors make it, data bits, parity, stop bits), and each time
// its event insertion does, "events ec" (the escape byte) or "events off"; "latency 16" for each
// latency timer the host sets (an FT232R's, in ms); "plug in" and "plug out" as the gadget is
// bound and unbound; "fed BYTES" after each feed, how many reached the host; and, as the
// simulated device logs them, "rx HEX" for each request for the device's unit (or the one an
// answer is played to) and "tx HEX" for each answer, followed by "tx-end MS", when its last byte
// is in the chip (CLOCK_MONOTONIC, in milliseconds with three decimals).
// Control requests are answered one at a time, each after the log has its line: a request without
// a data stage completes only then; one with a data stage (cp210x's rate, pl2303's line request)
// completes as its data is taken, but the drivers follow each with one that has none, so a caller
// whose settings call has returned finds them logged. Requests no chip of NAME takes are told on
// standard error, and stalled unless their data stage has been taken already. SIGTERM ends it.
#define _GNU_SOURCE
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "chips.h"
#include "modbus_device.h"
#include "sweep.h"

static Chip chip;
static bool playingChip;  // false for --tty: the device alone, with no chip and no line
static unsigned holdMs;   // --hold-ms
// The line the device runs: the one the chip was last given, which the chip's losing its power
// (unplugged) does not change.
static ChipLine deviceLine;
static int64_t lineFreeUs;            // when the line is free of what the device has said
static unsigned long long delivered;  // line bytes that have reached the host in packets
static bool sending;                  // a packet is being written to the host
// Guards the chip and the five above; `chipChanged` tells the sender of packets that what is due
// may have changed, and the feeds that a packet has gone.
static pthread_mutex_t chipLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t chipChanged;
static ModbusDevice device = {.unit = 1};
static int logFd = -1;
static int inFd = -1, outFd = -1;  // bulk IN (to the host) and OUT (from the host)
static uint8_t* stream;
static size_t streamSize;
static const char* playPath;

static void fail(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  fputs("usb_chip: ", stderr);
  vfprintf(stderr, format, arguments);
  fputc('\n', stderr);
  va_end(arguments);
  exit(1);
}

// One line of the log, written whole.
static void logLine(const char* format, ...) {
  char text[2 * kMaxFrame + 64];
  va_list arguments;
  va_start(arguments, format);
  int size = vsnprintf(text, sizeof text - 1, format, arguments);
  va_end(arguments);
  if (size < 0) return;
  if ((size_t)size > sizeof text - 2) size = sizeof text - 2;
  text[size++] = '\n';
  if (write(logFd, text, (size_t)size) != size) fail("log: %s", strerror(errno));
}

static void logFrame(const char* direction, const uint8_t* bytes, size_t size) {
  char hex[2 * kMaxFrame + 1];
  for (size_t i = 0; i < size && i < kMaxFrame; ++i) sprintf(hex + 2 * i, "%02x", bytes[i]);
  hex[2 * (size < kMaxFrame ? size : kMaxFrame)] = '\0';
  logLine("%s %s", direction, hex);
}

static int64_t nowUs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

static long long nowMs(void) { return nowUs() / 1000; }

static struct timespec timeOfUs(int64_t us) {
  return (struct timespec){us / 1000000, us % 1000000 * 1000};
}

static void sleepUntilUs(int64_t us) {
  struct timespec until = timeOfUs(us);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
  }
}

static void sleepMs(long ms) { sleepUntilUs(nowUs() + 1000LL * ms); }

// The chip as it comes up, with the hold of --hold-ms. Called with chipLock held, or alone.
static void powerUp(ChipKind kind) {
  chipInit(&chip, kind);
  if (holdMs) chipSetHoldMs(&chip, holdMs);
  pthread_cond_broadcast(&chipChanged);
}

/* The descriptors: one vendor interface, a bulk pair and, for some chips, an interrupt IN
 * endpoint, at full and high speed. FunctionFS numbers the endpoint files in this order:
 * ep1 bulk IN, ep2 bulk OUT, ep3 interrupt IN. */

typedef struct {
  uint8_t bytes[256];
  size_t size;
} Buffer;

static void put(Buffer* buffer, const void* bytes, size_t size) {
  memcpy(buffer->bytes + buffer->size, bytes, size);
  buffer->size += size;
}

static void putInterface(Buffer* buffer, int endpoints, int highSpeed, uint16_t packetSize) {
  const struct usb_interface_descriptor interface = {
      .bLength = USB_DT_INTERFACE_SIZE,
      .bDescriptorType = USB_DT_INTERFACE,
      .bNumEndpoints = (uint8_t)endpoints,
      .bInterfaceClass = USB_CLASS_VENDOR_SPEC,
      .iInterface = 1,
  };
  put(buffer, &interface, sizeof interface);
  const uint8_t addresses[] = {1 | USB_DIR_IN, 2 | USB_DIR_OUT, 3 | USB_DIR_IN};
  for (int i = 0; i < endpoints; ++i) {
    int bulk = i < 2;
    const struct usb_endpoint_descriptor_no_audio endpoint = {
        .bLength = USB_DT_ENDPOINT_SIZE,
        .bDescriptorType = USB_DT_ENDPOINT,
        .bEndpointAddress = addresses[i],
        .bmAttributes = bulk ? USB_ENDPOINT_XFER_BULK : USB_ENDPOINT_XFER_INT,
        // At high speed a bulk endpoint takes 512 (dummy_hcd holds to it), whatever the chip's.
        .wMaxPacketSize = htole16(bulk ? (highSpeed ? 512 : packetSize) : 16),
        .bInterval = bulk ? 0 : (highSpeed ? 4 : 1),
    };
    put(buffer, &endpoint, sizeof endpoint);
  }
}

static void writeDescriptors(int ep0) {
  int endpoints = chipIdentity(chip.kind)->interruptIn ? 3 : 2;
  Buffer buffer = {.size = 0};
  struct usb_functionfs_descs_head_v2 head = {
      .magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2),
      // Vendor requests go to the device, not to an interface or endpoint of ours.
      .flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP),
  };
  put(&buffer, &head, sizeof head);
  uint32_t counts[2] = {htole32(1 + endpoints), htole32(1 + endpoints)};
  put(&buffer, counts, sizeof counts);
  uint16_t packetSize = chipIdentity(chip.kind)->packetSize;
  putInterface(&buffer, endpoints, 0, packetSize);
  putInterface(&buffer, endpoints, 1, packetSize);
  struct usb_functionfs_descs_head_v2* written = (void*)buffer.bytes;
  written->length = htole32((uint32_t)buffer.size);
  if (write(ep0, buffer.bytes, buffer.size) != (ssize_t)buffer.size) {
    fail("descriptors: %s", strerror(errno));
  }

  static const char name[] = "Serial";
  Buffer strings = {.size = 0};
  struct usb_functionfs_strings_head stringsHead = {
      .magic = htole32(FUNCTIONFS_STRINGS_MAGIC),
      .length = htole32((uint32_t)(sizeof stringsHead + 2 + sizeof name)),
      .str_count = htole32(1),
      .lang_count = htole32(1),
  };
  put(&strings, &stringsHead, sizeof stringsHead);
  const uint16_t english = htole16(0x0409);
  put(&strings, &english, sizeof english);
  put(&strings, name, sizeof name);
  if (write(ep0, strings.bytes, strings.size) != (ssize_t)strings.size) {
    fail("strings: %s", strerror(errno));
  }
}

/* Control requests: each answered, or stalled, before the next event is read. */

static void serveSetup(int ep0, const struct usb_ctrlrequest* request) {
  ChipSetup setup = {request->bRequestType, request->bRequest, le16toh(request->wValue),
                     le16toh(request->wIndex), le16toh(request->wLength)};
  uint8_t data[4096], answer[4096];
  if (setup.length > sizeof data) setup.length = sizeof data;
  int in = setup.requestType & USB_DIR_IN;
  if (!in && setup.length && read(ep0, data, setup.length) != setup.length) {
    fprintf(stderr, "usb_chip: data of request %02x %02x: %s\n", setup.requestType, setup.request,
            strerror(errno));
    return;
  }
  pthread_mutex_lock(&chipLock);
  ChipLine before = chip.line;
  uint8_t escapeBefore = chip.eventEscape;
  unsigned latencySetsBefore = chip.latencySets;
  int answered = chipControl(&chip, &setup, data, answer);
  ChipLine after = chip.line;
  uint8_t escapeAfter = chip.eventEscape;
  bool latencySet = chip.latencySets != latencySetsBefore;
  unsigned latencyMs = chip.latencyMs;
  deviceLine = after;
  pthread_cond_signal(&chipChanged);  // a new latency, or a purge
  pthread_mutex_unlock(&chipLock);
  if (latencySet) logLine("latency %u", latencyMs);
  if (escapeAfter != escapeBefore) {
    if (escapeAfter) {
      logLine("events %02x", escapeAfter);
    } else {
      logLine("events off");
    }
  }
  if (before.speed != after.speed || before.dataBits != after.dataBits ||
      before.parity != after.parity || before.stopHalves != after.stopHalves) {
    char text[64];
    chipLineText(&after, text, sizeof text);
    logLine("line %s", text);
  }
  if (answered < 0) {
    fprintf(stderr,
            "usb_chip: %s does not take request %02x %02x value %04x index %04x length %u\n",
            chipIdentity(chip.kind)->name, setup.requestType, setup.request, setup.value,
            setup.index, setup.length);
    // Writing for an OUT request, or reading for an IN one, stalls it; an OUT request with a
    // data stage has had it taken already.
    if (in) {
      (void)!read(ep0, NULL, 0);
    } else if (!setup.length) {
      (void)!write(ep0, NULL, 0);
    }
    return;
  }
  if (in) {
    if (write(ep0, answer, (size_t)answered) < 0) {
      fprintf(stderr, "usb_chip: answer to %02x: %s\n", setup.request, strerror(errno));
    }
  } else if (!setup.length && read(ep0, NULL, 0) < 0) {
    fprintf(stderr, "usb_chip: status of %02x: %s\n", setup.request, strerror(errno));
  }
}

static void serveControl(int ep0) {
  for (;;) {
    struct usb_functionfs_event events[4];
    ssize_t size = read(ep0, events, sizeof events);
    if (size < 0) {
      if (errno == EINTR) continue;
      fail("ep0: %s", strerror(errno));
    }
    for (size_t i = 0; i < (size_t)size / sizeof events[0]; ++i) {
      if (events[i].type == FUNCTIONFS_SETUP) {
        serveSetup(ep0, &events[i].u.setup);
      } else if (events[i].type == FUNCTIONFS_BIND) {
        logLine("plug in");
      } else if (events[i].type == FUNCTIONFS_UNBIND) {
        // Unplugged, the chip loses its power and with it the line it was given and what it held.
        pthread_mutex_lock(&chipLock);
        powerUp(chip.kind);
        pthread_mutex_unlock(&chipLock);
        logLine("plug out");
      }
    }
  }
}

/* The line: what the host writes reaches the device at once; what the device says crosses the
 * line into the chip, which holds it until a packet carries it to the host. */

// Writes one transfer to the host; false when it was lost, the host away (the gadget unbound, or
// not configured yet).
static bool writeToHost(const uint8_t* bytes, size_t size) {
  ssize_t written;
  do {
    written = write(inFd, bytes, size);
  } while (written < 0 && errno == EINTR);
  return written == (ssize_t)size;
}

// The device's bytes onto the line, each byte the chip's once its last bit is in; returns when
// the last one is (CLOCK_MONOTONIC, in microseconds). On a tty, where there is no line, they go
// at once; false in `whole` when some were lost.
static int64_t toLine(const uint8_t* bytes, size_t size, bool* whole) {
  *whole = true;
  if (!playingChip) {
    *whole = writeToHost(bytes, size);
    return nowUs();
  }
  pthread_mutex_lock(&chipLock);
  int64_t start = nowUs() > lineFreeUs ? nowUs() : lineFreeUs;
  for (size_t i = 0; i < size; ++i) {
    if (!chipReceive(&chip, bytes[i], start + chipLineUs(&deviceLine, i + 1))) *whole = false;
  }
  lineFreeUs = start + chipLineUs(&deviceLine, size);
  int64_t end = lineFreeUs;
  pthread_cond_signal(&chipChanged);
  pthread_mutex_unlock(&chipLock);
  return end;
}

// The chip's packets to the host, each when chips.h says it is due.
static void* serveHost(void* unused) {
  (void)unused;
  uint8_t packet[kChipMaxPacket];
  pthread_mutex_lock(&chipLock);
  for (;;) {
    int64_t now = nowUs(), due = chipPacketDue(&chip);
    if (due == INT64_MAX) {
      pthread_cond_wait(&chipChanged, &chipLock);
      continue;
    }
    if (due > now) {
      struct timespec until = timeOfUs(due);
      pthread_cond_timedwait(&chipChanged, &chipLock, &until);
      continue;
    }
    size_t lineBytes, size = chipTakePacket(&chip, now, packet, &lineBytes);
    if (!size) continue;
    sending = true;
    pthread_mutex_unlock(&chipLock);
    // Blocks while the host reads nothing (the port closed), as the chip's packet waits.
    bool sent = writeToHost(packet, size);
    pthread_mutex_lock(&chipLock);
    sending = false;
    if (sent) delivered += lineBytes;
    pthread_cond_broadcast(&chipChanged);
  }
  return NULL;
}

// Logs "tx-end MS" for an answer whose last byte is in the chip at `endUs`.
static void logAnswerEnd(int64_t endUs) {
  logLine("tx-end %lld.%03lld", (long long)(endUs / 1000), (long long)(endUs % 1000));
}

// The answer the file of --play holds, if it is there, taken once.
static bool playedAnswer(PlayedAnswer* played) {
  if (!playPath) return false;
  FILE* file = fopen(playPath, "r");
  if (!file) return false;
  char text[2 * kMaxFrame + 64];
  bool got = fgets(text, sizeof text, file) != NULL;
  fclose(file);
  unlink(playPath);
  if (got && parsePlayedAnswer(text, played)) return true;
  fprintf(stderr, "usb_chip: %s holds no answer to play\n", playPath);
  return false;
}

// The device's own answer to a whole request, if any.
static void answerRequestOf(const uint8_t* request, size_t size) {
  uint8_t answer[kMaxFrame];
  size_t answerSize = answerRequest(&device, request, size, answer);
  if (request[0] == device.unit) logFrame("rx", request, size);
  if (answerSize) {
    logFrame("tx", answer, answerSize);
    bool whole;
    logAnswerEnd(toLine(answer, answerSize, &whole));
  }
}

// A played answer to a whole request: its echo at once, if it has one, and the reply in its time,
// each on the line as the device's answer is.
static void playAnswer(const PlayedAnswer* played, const uint8_t* request, size_t size) {
  int64_t came = nowUs();
  logFrame("rx", request, size);
  bool whole;
  if (played->echo) toLine(request, size, &whole);
  sleepUntilUs(came + 1000LL * played->afterMs);
  logFrame("tx", played->reply, played->replySize);
  logAnswerEnd(toLine(played->reply, played->replySize, &whole));
}

// Reads the host's bytes and answers each whole request; bytes that make no request within
// 50 ms of quiet are dropped, as a device drops a broken frame.
static void* serveDevice(void* unused) {
  (void)unused;
  uint8_t frame[kMaxFrame];
  size_t size = 0;
  long long lastByte = 0;
  for (;;) {
    uint8_t chunk[512];
    ssize_t got = read(outFd, chunk, sizeof chunk);
    if (got <= 0) {  // not enabled yet, or a tty's far end closed: try again shortly
      sleepMs(50);
      continue;
    }
    if (nowMs() - lastByte > 50) size = 0;
    lastByte = nowMs();
    for (ssize_t i = 0; i < got; ++i) {
      if (size == sizeof frame) size = 0;
      frame[size++] = chunk[i];
      size_t wanted = requestLength(frame, size);
      if (wanted && size >= wanted) {
        PlayedAnswer played;
        if (playedAnswer(&played)) {
          playAnswer(&played, frame, size);
        } else {
          answerRequestOf(frame, size);
        }
        size = 0;
      }
    }
  }
  return NULL;
}

// How many line bytes have reached the host, once the chip has sent or lost all it holds.
static unsigned long long deliveredOnceSent(void) {
  pthread_mutex_lock(&chipLock);
  while (chip.hold.count || sending) pthread_cond_wait(&chipChanged, &chipLock);
  unsigned long long count = delivered;
  pthread_mutex_unlock(&chipLock);
  return count;
}

// Each SIGUSR1: the stream into the line in batches of varied sizes, each 20 ms after the one
// before has crossed the line.
static void* serveFeeds(void* unused) {
  (void)unused;
  static const size_t kBatches[] = {1, 2, 3, 16, 17, 64, 100, 255, 256, 511, 1024};
  sigset_t feed;
  sigemptyset(&feed);
  sigaddset(&feed, SIGUSR1);
  for (;;) {
    int signal;
    if (sigwait(&feed, &signal) != 0) continue;
    size_t batch = 0, written = 0;
    pthread_mutex_lock(&chipLock);
    unsigned long long before = delivered;
    pthread_mutex_unlock(&chipLock);
    for (size_t offset = 0; offset < streamSize; ++batch) {
      size_t count = kBatches[batch % (sizeof kBatches / sizeof kBatches[0])];
      if (count > streamSize - offset) count = streamSize - offset;
      bool whole;
      sleepUntilUs(toLine(stream + offset, count, &whole) + 20000);
      if (whole) written += count;
      offset += count;
    }
    // Through a chip, what its packets carried; on a tty, what was written.
    logLine("fed %llu", playingChip ? deliveredOnceSent() - before : (unsigned long long)written);
  }
  return NULL;
}

static void readStream(const char* path) {
  FILE* file = fopen(path, "rb");
  if (!file) fail("%s: %s", path, strerror(errno));
  stream = malloc(65536);
  if (!stream) fail("out of memory");
  streamSize = fread(stream, 1, 65536, file);
  fclose(file);
}

static void usage(void) {
  fputs(
      "usage: usb_chip --chip NAME --ffs DIR --log FILE [--hold-ms MS] [--stream FILE] [--play "
      "FILE]\n"
      "                [--unit 1] [--coils LIST] [--discrete LIST] [--holding LIST] [--input "
      "LIST]\n"
      "       usb_chip --tty TTY --log FILE [--stream FILE] [--play FILE] [--unit 1] [tables]\n"
      "       usb_chip --chip NAME --ids\n"
      "       usb_chip --sweep DEVICE LOG SPEED...\n",
      stderr);
  exit(2);
}

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "--sweep") == 0) {
    return sweepSpeeds(argv[2], argv[3], argv + 4, argc - 4);
  }
  const char *chipName = NULL, *directory = NULL, *logPath = NULL, *streamPath = NULL,
             *ttyPath = NULL;
  static const struct option options[] = {
      {"chip", required_argument, NULL, 'c'},    {"ffs", required_argument, NULL, 'f'},
      {"log", required_argument, NULL, 'l'},     {"hold-ms", required_argument, NULL, 'h'},
      {"stream", required_argument, NULL, 's'},  {"unit", required_argument, NULL, 'u'},
      {"coils", required_argument, NULL, 'C'},   {"discrete", required_argument, NULL, 'D'},
      {"holding", required_argument, NULL, 'H'}, {"input", required_argument, NULL, 'I'},
      {"ids", no_argument, NULL, 'i'},           {"tty", required_argument, NULL, 't'},
      {"play", required_argument, NULL, 'p'},    {NULL, 0, NULL, 0},
  };
  const char* tableOptions = "CDHI";
  bool ids = false;
  int option;
  while ((option = getopt_long(argc, argv, "", options, NULL)) != -1) {
    const char* table = strchr(tableOptions, option);
    if (option == 'c') {
      chipName = optarg;
    } else if (option == 'f') {
      directory = optarg;
    } else if (option == 'l') {
      logPath = optarg;
    } else if (option == 's') {
      streamPath = optarg;
    } else if (option == 'i') {
      ids = true;
    } else if (option == 't') {
      ttyPath = optarg;
    } else if (option == 'p') {
      playPath = optarg;
    } else if (option == 'h') {
      char* end;
      unsigned long ms = strtoul(optarg, &end, 10);
      if (end == optarg || *end || ms > 1000) usage();
      holdMs = (unsigned)ms;
    } else if (option == 'u') {
      device.unit = (uint8_t)atoi(optarg);
    } else if (option && table) {
      if (!setTableEntries(&device, (TableKind)(table - tableOptions), optarg)) usage();
    } else {
      usage();
    }
  }
  if (optind != argc || (!chipName == !ttyPath)) usage();
  ChipKind kind = CHIP_CH340;
  if (chipName && !chipKindNamed(chipName, &kind)) fail("no chip %s", chipName);
  if (ids) {
    const ChipIdentity* identity = chipIdentity(kind);
    printf("0x%04x 0x%04x 0x%04x\n", identity->vendor, identity->product, identity->bcdDevice);
    return 0;
  }
  if ((chipName && !directory) || !logPath || (ttyPath && holdMs)) usage();
  playingChip = chipName != NULL;
  pthread_condattr_t monotonic;
  pthread_condattr_init(&monotonic);
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  pthread_cond_init(&chipChanged, &monotonic);
  chipInit(&chip, kind);
  if (holdMs && !chipSetHoldMs(&chip, holdMs)) fail("%s holds by its latency timer", chipName);
  deviceLine = chip.line;
  logFd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) fail("%s: %s", logPath, strerror(errno));
  if (streamPath) readStream(streamPath);

  // The feeds' signal is taken by its thread alone.
  sigset_t feed;
  sigemptyset(&feed);
  sigaddset(&feed, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &feed, NULL);

  int ep0 = -1;
  if (ttyPath) {
    inFd = outFd = open(ttyPath, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw;
    if (inFd < 0 || tcgetattr(inFd, &raw) != 0) fail("%s: %s", ttyPath, strerror(errno));
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL;
    if (tcsetattr(inFd, TCSANOW, &raw) != 0) fail("%s: %s", ttyPath, strerror(errno));
  } else {
    char path[4096];
    snprintf(path, sizeof path, "%s/ep0", directory);
    ep0 = open(path, O_RDWR | O_CLOEXEC);
    if (ep0 < 0) fail("%s: %s", path, strerror(errno));
    writeDescriptors(ep0);
    // Not waiting for the endpoint while the gadget is unbound: the bytes are lost then.
    snprintf(path, sizeof path, "%s/ep1", directory);
    inFd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    snprintf(path, sizeof path, "%s/ep2", directory);
    outFd = open(path, O_RDWR | O_CLOEXEC);
    if (inFd < 0 || outFd < 0) fail("%s/ep1, ep2: %s", directory, strerror(errno));
  }

  pthread_t deviceThread, feedThread, hostThread;
  if (pthread_create(&deviceThread, NULL, serveDevice, NULL) != 0 ||
      pthread_create(&feedThread, NULL, serveFeeds, NULL) != 0 ||
      (playingChip && pthread_create(&hostThread, NULL, serveHost, NULL) != 0)) {
    fail("threads: %s", strerror(errno));
  }
  if (ttyPath) {
    pthread_join(deviceThread, NULL);  // serves to the end
  } else {
    serveControl(ep0);
  }
  return 0;
}

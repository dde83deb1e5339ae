/* The project's misbehaving CLAP test module, written against the CLAP ABI in plain C. What
   it exposes and where it crashes come from its control block (test_clap_control.h); by
   default it is one stereo effect whose output is its input times the gain parameter. An
   instrument class plays a sine while a key is held. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <math.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <clap/events.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/plugin-factory.h>
#include <clap/plugin.h>

#include "sim/plugins/test_clap/test_clap_control.h"

/* Serves a CLAP plug-in whose metadata, answers and faults are read from a shared control block.
   The constructor maps the block and builds the descriptors before the host can reach the entry;
   the host then goes from entry to factory to instance. Most callbacks begin with enter, which
   counts the call and may crash it, and then follow the switches. What the host did is written
   back to the same block, which all instances share, while gain, key, phase, loaded state and
   editor belong to each instance. */
static struct kova_tc_control* ctl;
/* Static storage is zeroed, which is the block's description of the default effect. */
static struct kova_tc_control fallbackControl;

/* A page nobody may touch: writing to it is a real access violation, which no sanitizer
   mistakes for undefined behaviour of this module's own code. */
static volatile int* forbiddenPage;

static void crashNow(void) {
    /* The page is mapped once and reused. If the mapping fails the pointer stays NULL and the
       write below faults at address zero instead. */
    if (forbiddenPage == NULL) {
        void* page = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        forbiddenPage = page == MAP_FAILED ? NULL : (volatile int*)page;
    }
    *forbiddenPage = 1;
}

/* Counts the call, records its thread and crashes when its switch says so. */
static void enter(enum kova_tc_call call) {
    /* Pairs with the constructor's release: a second thread loading the module at once gets
       its handle only after the first thread's constructor ran, an order the loader keeps with
       its own lock, which thread sanitizers do not see. */
    (void)__atomic_load_n(&ctl, __ATOMIC_ACQUIRE);
    /* The new count numbers the calls from 1. With crash set to 3, two calls pass and the third
       and later ones fault; 0 switches the crash off. */
    uint32_t n = __atomic_add_fetch(&ctl->calls[call], 1, __ATOMIC_SEQ_CST);
    /* Stored before the crash check, so the test can read the thread of a call that died. */
    __atomic_store_n(&ctl->threads[call], (int32_t)syscall(SYS_gettid), __ATOMIC_SEQ_CST);
    uint32_t from = __atomic_load_n(&ctl->crash[call], __ATOMIC_SEQ_CST);
    if (from != 0 && n >= from) crashNow();
}

/* ---- the entry, alone in one page so that its memory can be made unreadable ---- */

static bool entryInit(const char* path);
static void entryDeinit(void);
static const void* entryGetFactory(const char* id);

/* The first four members follow the layout of the CLAP entry struct, as the host reads the
   exported symbol as one. The padding, with the page alignment below, keeps other variables out of
   the page that loadModule may make unreadable. */
struct entry_page {
    clap_version_t clap_version;
    bool (*init)(const char* plugin_path);
    void (*deinit)(void);
    const void* (*get_factory)(const char* factory_id);
    char pad[4096 - sizeof(clap_version_t) - 3 * sizeof(void*)];
};

#ifdef KOVA_TC_NO_ENTRY
/* Under this name a host that looks up clap_entry finds nothing, although the module itself loads. */
#define KOVA_TC_ENTRY_NAME kova_test_clap_entry
#else
#define KOVA_TC_ENTRY_NAME clap_entry
#endif

__attribute__((visibility("default"), aligned(4096))) struct entry_page KOVA_TC_ENTRY_NAME = {
    {1, 1, 1}, entryInit, entryDeinit, entryGetFactory, {0}};

/* ---- descriptors ---- */

static const char* plainEffect[] = {"audio-effect", NULL};
static const char* plainInstrument[] = {"instrument", "synthesizer", NULL};
static const char* wrongCase[] = {"Instrument", NULL};
/* Room for 299 features and the closing null in each slot. */
static const char* manyFeatures[KOVA_TC_MAX_CLASSES][300];
static char longFeature[KOVA_TC_MAX_CLASSES][1100];
static const char* longFeatures[KOVA_TC_MAX_CLASSES][2];
static char classIds[KOVA_TC_MAX_CLASSES][32];
static clap_plugin_descriptor_t descriptors[KOVA_TC_MAX_CLASSES];

static uint32_t specCount(void) {
    /* Brings the count into 1 to KOVA_TC_MAX_CLASSES: 0 becomes 1 and 9 becomes 4. The result is
       never 0, so it can serve as a divisor in specOf and describe. */
    uint32_t n = ctl->specCount == 0 ? 1 : ctl->specCount;
    return n > KOVA_TC_MAX_CLASSES ? KOVA_TC_MAX_CLASSES : n;
}

/* Wraps, so the factory may report more classes than there are records. With 2 records, index 5
   uses record 1 and repeats its id. */
static const struct kova_tc_class* specOf(uint32_t index) { return &ctl->classes[index % specCount()]; }

/* Built once when the module loads, so that concurrent factory calls only read them. */
static void buildDescriptor(uint32_t slot) {
    const struct kova_tc_class* c = &ctl->classes[slot];
    clap_plugin_descriptor_t* d = &descriptors[slot];
    memset(d, 0, sizeof *d);
    /* CLAP treats major version 0 as incompatible, so a host should pass over this class. */
    d->clap_version.major = c->versionZero ? 0 : 1;
    d->clap_version.minor = 1;
    snprintf(classIds[slot], sizeof classIds[slot], "kova.test.%u", slot);
    /* A given id or name is not copied: the descriptor points into the shared block, so the test
       must leave that text alone while the module is loaded. The generated id lives in classIds. */
    d->id = c->id[0] != 0 ? c->id : classIds[slot];
    d->name = c->name[0] != 0 ? c->name : (c->instrument ? "KOVA Test Sine" : "KOVA Test Gain");
    d->vendor = "KOVA Test";
    d->version = "1.0.0";
    switch (c->features) {
    case KOVA_TC_FEATURES_NONE:
        d->features = NULL;
        break;
    case KOVA_TC_FEATURES_WRONG_CASE:
        d->features = wrongCase;
        break;
    case KOVA_TC_FEATURES_COUNT: {
        /* A count of 500 becomes 299, which leaves the last slot for the null. */
        uint32_t n = c->featureCount < 299 ? c->featureCount : 299;
        for (uint32_t i = 0; i < n; ++i) manyFeatures[slot][i] = "stereo";
        manyFeatures[slot][n] = NULL;
        /* Replaces the first "stereo", so the number of features stays as asked. An effect's list
           here names no kind at all. */
        if (c->instrument && n > 0) manyFeatures[slot][0] = "instrument";
        d->features = manyFeatures[slot];
        break;
    }
    case KOVA_TC_FEATURES_LONG: {
        /* Leaves one byte of the 1100 for the terminator. */
        uint32_t n = c->featureCount < 1099 ? c->featureCount : 1099;
        memset(longFeature[slot], 'f', n);
        longFeature[slot][n] = 0;
        longFeatures[slot][0] = longFeature[slot];
        longFeatures[slot][1] = NULL;
        d->features = longFeatures[slot];
        break;
    }
    default:
        d->features = c->instrument ? plainInstrument : plainEffect;
    }
}

static const clap_plugin_descriptor_t* describe(uint32_t index) {
    /* Read on each call, unlike the rest of the descriptor, so it can be switched while the module
       is loaded. */
    if (specOf(index)->nullDescriptor) return NULL;
    return &descriptors[index % specCount()];
}

/* The control file beside the module; a zeroed block of its own without one. */
static struct kova_tc_control* mapControlFile(void) {
    Dl_info info;
    /* The address of a function in this module leads to the path the module was loaded from, so
       copies under different paths each find their own control file. */
    if (dladdr((void*)&mapControlFile, &info) == 0 || info.dli_fname == NULL) return &fallbackControl;
    char path[4096];
    snprintf(path, sizeof path, "%s%s", info.dli_fname, KOVA_TC_CONTROL_SUFFIX);
    int fd = open(path, O_RDWR);
    if (fd < 0) return &fallbackControl;
    /* Shared, so that both sides see each other's writes. The file has to cover the whole struct,
       since access to pages past its end raises a bus error. */
    void* p = mmap(NULL, sizeof(struct kova_tc_control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? &fallbackControl : (struct kova_tc_control*)p;
}

__attribute__((constructor)) static void loadModule(void) {
    struct kova_tc_control* control = mapControlFile();
    __atomic_store_n(&ctl, control, __ATOMIC_RELAXED);  /* read below, while the descriptors are built */
    /* Fills the slots beyond specCount too, so raising that count later still finds finished
       descriptors. */
    for (uint32_t slot = 0; slot < KOVA_TC_MAX_CLASSES; ++slot) buildDescriptor(slot);
    /* Has to come before the mprotect, after which the page can be neither written nor read. */
    if (control->entryVersionZero) KOVA_TC_ENTRY_NAME.clap_version.major = 0;
    /* The symbol still resolves, but the host's first read of the version faults. */
    if (control->entryVersionFaults) mprotect(&KOVA_TC_ENTRY_NAME, 4096, PROT_NONE);
    /* Publishes the block together with the finished descriptors; the acquire load in enter pairs
       with it. */
    __atomic_store_n(&ctl, control, __ATOMIC_RELEASE);
}

/* ---- the plug-in ---- */

struct instance {
    /* The host holds a pointer to this member, and its plugin_data leads back to the whole
       instance through self. */
    clap_plugin_t plugin;
    const clap_host_t* host;
    uint32_t cls;
    bool instrument;
    double rate;
    double gain;
    double phase;
    /* The held key, or -1 for none, as 0 is a valid key. */
    int key;
    uint8_t state[64]; /* what load read, for saveMode 3 */
    uint32_t stateSize;
    /* The editor: the instance's own X connection and window, while they exist. */
    bool guiCreated;
    /* Opened by the first set_parent that needs it, reused by later ones and closed by closeGui. */
    Display* display;
    Window window;
};

static struct instance* self(const clap_plugin_t* p) { return (struct instance*)p->plugin_data; }

static uint32_t paramCount(void) {
    /* The reported count may exceed the table. With 2 records and a count of 5, paramInfo makes up
       indices 2 to 4. */
    if (ctl->paramCount != 0) return ctl->paramCount;
    return ctl->paramSpecs != 0 ? ctl->paramSpecs : 1;
}

/* Parameter `index` as described by the control block; generated beyond the table. */
static bool paramInfo(uint32_t index, clap_param_info_t* info) {
    memset(info, 0, sizeof *info);
    /* The built-in gain exists only while the table is empty. If paramCount then asks for more,
       index 1 and up are generated. */
    if (ctl->paramSpecs == 0 && index == 0) {
        info->id = KOVA_TC_GAIN_PARAM_ID;
        info->flags = CLAP_PARAM_IS_AUTOMATABLE;
        snprintf(info->name, sizeof info->name, "Gain");
        info->min_value = 0.0;
        info->max_value = 2.0;
        info->default_value = 1.0;
        return true;
    }
    if (index < ctl->paramSpecs && index < KOVA_TC_MAX_PARAMS) {
        const struct kova_tc_param* s = &ctl->params[index];
        if (s->refuseInfo) return false;
        info->id = s->id;
        info->flags = s->flags;
        snprintf(info->name, sizeof info->name, "%s", s->name);
        info->min_value = s->min;
        info->max_value = s->max;
        info->default_value = s->def;
        /* One more than the index, so the first parameter's cookie is not null. */
        info->cookie = (void*)(uintptr_t)(index + 1);
        return true;
    }
    /* Index 5 gets id 1005 and the name "P5.0". Raising paramGeneration turns the name into "P5.1"
       and keeps the id, which gives a rescan something to find. */
    info->id = 1000 + index;
    snprintf(info->name, sizeof info->name, "P%u.%u", index, ctl->paramGeneration);
    info->min_value = 0.0;
    info->max_value = 1.0;
    info->default_value = 0.5;
    return true;
}

/* The gain is written on the audio thread and read by get_value on the main thread. */
static double loadGain(const struct instance* in) {
    /* Relaxed order is enough: the value stands alone and only has to be read whole. */
    double g;
    __atomic_load(&in->gain, &g, __ATOMIC_RELAXED);
    return g;
}

static void storeGain(struct instance* in, double g) { __atomic_store(&in->gain, &g, __ATOMIC_RELAXED); }

static double paramValueOf(uint32_t id, struct instance* in) {
    /* Table values come from the control block and are shared by the instances, while the built-in
       gain belongs to one. Without an instance its default is returned. */
    if (id == KOVA_TC_GAIN_PARAM_ID && ctl->paramSpecs == 0) return in != NULL ? loadGain(in) : 1.0;
    for (uint32_t i = 0; i < ctl->paramSpecs && i < KOVA_TC_MAX_PARAMS; ++i)
        if (ctl->params[i].id == id) return ctl->params[i].value;
    /* The default of the generated parameters; an unknown id gets it as well. */
    return 0.5;
}

static uint32_t pCount(const clap_plugin_t* p) {
    (void)p;
    enter(KOVA_TC_PARAMS_COUNT);
    return paramCount();
}

static bool pGetInfo(const clap_plugin_t* p, uint32_t index, clap_param_info_t* info) {
    (void)p;
    enter(KOVA_TC_PARAMS_INFO);
    return paramInfo(index, info);
}

static bool pGetValue(const clap_plugin_t* p, clap_id id, double* value) {
    enter(KOVA_TC_PARAMS_VALUE);
    *value = paramValueOf(id, self(p));
    return true;
}

static bool pValueToText(const clap_plugin_t* p, clap_id id, double value, char* out, uint32_t size) {
    (void)p;
    enter(KOVA_TC_PARAMS_TEXT);
    /* The value is cut to an integer before it is compared, so 2.7 matches an emptyTextAt of 2. A
       zeroed record matches at 0; it takes a negative number to turn this off. */
    for (uint32_t i = 0; i < ctl->paramSpecs && i < KOVA_TC_MAX_PARAMS; ++i)
        if (ctl->params[i].id == id && ctl->params[i].emptyTextAt >= 0 && (int32_t)value == ctl->params[i].emptyTextAt) {
            out[0] = 0;
            return true;
        }
    snprintf(out, size, "v%g", value);
    return true;
}

static bool pTextToValue(const clap_plugin_t* p, clap_id id, const char* text, double* value) {
    (void)p;
    (void)id;
    (void)text;
    (void)value;
    /* Text is never parsed, so a host has to set values as numbers. */
    return false;
}

/* Shared by process and flush, so a parameter change acts the same way whether or not audio is
   running. Events are taken in list order, and for the gain and the held key the last one wins. */
static void applyEvents(struct instance* in, const clap_input_events_t* events) {
    uint32_t n = events->size(events);
    for (uint32_t i = 0; i < n; ++i) {
        const clap_event_header_t* h = events->get(events, i);
        /* Type numbers have meaning only within their event space, so events from other spaces are
           left out of the log and the counters. */
        if (h == NULL || h->space_id != CLAP_CORE_EVENT_SPACE_ID) continue;
        if (h->type == CLAP_EVENT_PARAM_VALUE) {
            const clap_event_param_value_t* e = (const clap_event_param_value_t*)h;
            __atomic_add_fetch(&ctl->paramEvents, 1, __ATOMIC_SEQ_CST);
            ctl->lastParamId = e->param_id;
            ctl->lastParamValue = e->value;
            /* Matched by id alone, so a table parameter with this id also drives the gain,
               although get_value keeps answering from the table. */
            if (e->param_id == KOVA_TC_GAIN_PARAM_ID) storeGain(in, e->value);
            continue;
        }
        /* The log is a ring: with 16 slots, the seventeenth event overwrites slot 0. Types other
           than notes and MIDI are logged with just their type and time. */
        uint32_t slot = ctl->noteEvents % KOVA_TC_EVENT_LOG;
        struct kova_tc_event* log = &ctl->events[slot];
        memset(log, 0, sizeof *log);
        log->type = h->type;
        log->time = h->time;
        if (h->type == CLAP_EVENT_NOTE_ON || h->type == CLAP_EVENT_NOTE_OFF) {
            const clap_event_note_t* e = (const clap_event_note_t*)h;
            log->key = e->key;
            log->channel = e->channel;
            log->port = e->port_index;
            log->velocity = e->velocity;
            /* A note off with key -1 is CLAP's wildcard and ends whichever key is held; otherwise
               the key has to match. */
            if (h->type == CLAP_EVENT_NOTE_ON) in->key = e->key;
            else if (e->key == -1 || e->key == in->key) in->key = -1;
        } else if (h->type == CLAP_EVENT_MIDI) {
            const clap_event_midi_t* e = (const clap_event_midi_t*)h;
            memcpy(log->midi, e->data, 3);
            log->port = e->port_index;
            /* In MIDI a note on with velocity 0 is a note off, so it is left to the next branch. */
            if ((e->data[0] & 0xF0) == 0x90 && e->data[2] > 0) in->key = e->data[1];
            else if ((e->data[0] & 0xF0) == 0x80 || (e->data[0] & 0xF0) == 0x90) in->key = -1;
        }
        /* Raised after the record is filled, so the count does not run ahead of the log. */
        __atomic_add_fetch(&ctl->noteEvents, 1, __ATOMIC_SEQ_CST);
    }
}

static void pFlush(const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out) {
    (void)out;
    enter(KOVA_TC_PARAMS_FLUSH);
    applyEvents(self(p), in);
}

static const clap_plugin_params_t paramsExt = {pCount, pGetInfo, pGetValue, pValueToText, pTextToValue, pFlush};

static bool sSave(const clap_plugin_t* p, const clap_ostream_t* stream) {
    struct instance* in = self(p);
    enter(KOVA_TC_STATE_SAVE);
    /* Refuses before anything is written, so the host's stream stays empty. */
    if (ctl->refuseSave) return false;
    static const char bytes[] = "KOVA";
    /* Mode 1 offers four bytes from a null buffer. Mode 2 declares 1,073,741,825 bytes although
       its array holds five, so the host has to refuse it on size alone. Mode 3 gives back what
       this instance loaded and writes nothing if that was empty. */
    if (ctl->saveMode == 1) ctl->lastWrite = stream->write(stream, NULL, 4);
    else if (ctl->saveMode == 2) ctl->lastWrite = stream->write(stream, bytes, 0x40000001ull);
    else if (ctl->saveMode == 3) ctl->lastWrite = in->stateSize == 0 ? 0 : stream->write(stream, in->state, in->stateSize);
    else if (ctl->saveBytes != 0) {
        static uint8_t fill[4096];
        memset(fill, 0x5a, sizeof fill);
        /* A stream may take less than it is offered, so the rest is offered again. If the host
           takes everything, 10000 bytes go out as 4096, 4096 and 1808. An answer of 0 or below
           ends the loop. */
        for (uint32_t left = ctl->saveBytes; left > 0;) {
            ctl->lastWrite = stream->write(stream, fill, left < sizeof fill ? left : sizeof fill);
            if (ctl->lastWrite <= 0) break;
            left -= (uint32_t)ctl->lastWrite;
        }
    } else ctl->lastWrite = stream->write(stream, bytes, 4);
    /* A refused write is not an error the plug-in reports: the host must notice it. */
    return true;
}

static bool sLoad(const clap_plugin_t* p, const clap_istream_t* stream) {
    struct instance* in = self(p);
    enter(KOVA_TC_STATE_LOAD);
    /* One read of at most 64 bytes; whatever follows in the stream is left there. An empty stream
       or an error gives size 0 and the answer false. */
    int64_t n = stream->read(stream, ctl->stateBytes, sizeof ctl->stateBytes);
    ctl->stateSize = n > 0 ? (uint32_t)n : 0;
    /* Both buffers hold 64 bytes, so the size read fits. The shared copy is for the test and is
       overwritten by the next load of any instance; this one serves saveMode 3. */
    memcpy(in->state, ctl->stateBytes, ctl->stateSize);
    in->stateSize = ctl->stateSize;
    ctl->stateLoaded += 1;
    return n > 0 && !ctl->refuseLoad;
}

static const clap_plugin_state_t stateExt = {sSave, sLoad};

static uint32_t lGet(const clap_plugin_t* p) {
    (void)p;
    enter(KOVA_TC_LATENCY_GET);
    /* Read afresh on each call, so the test can change it and then have the plug-in announce the
       change. */
    return ctl->latency;
}

static const clap_plugin_latency_t latencyExt = {lGet};

static uint32_t portsIn(void) { return ctl->portsGiven ? ctl->inPorts : 1; }
static uint32_t portsOut(void) { return ctl->portsGiven ? ctl->outPorts : 1; }

static uint32_t apCount(const clap_plugin_t* p, bool isInput) {
    enter(KOVA_TC_AUDIO_PORTS_COUNT);
    /* Unless the test lays out the ports, an instrument has no audio input and one output. */
    if (self(p)->instrument && !ctl->portsGiven) return isInput ? 0 : 1;
    return isInput ? portsIn() : portsOut();
}

static bool apGet(const clap_plugin_t* p, uint32_t index, bool isInput, clap_audio_port_info_t* info) {
    (void)p;
    enter(KOVA_TC_AUDIO_PORTS_GET);
    memset(info, 0, sizeof *info);
    info->id = index;
    snprintf(info->name, sizeof info->name, "%s %u", isInput ? "in" : "out", index);
    /* Stereo unless the channel table applies and covers this index. */
    info->channel_count = ctl->portsGiven && index < KOVA_TC_MAX_PORTS ? ctl->channels[isInput ? 0 : 1][index] : 2;
    uint32_t main = isInput ? ctl->mainIn : ctl->mainOut;
    /* The main port is stored as index plus one: 2 marks index 1, and 0 marks none. Without a port
       table, the port is marked main. */
    if (!ctl->portsGiven || (main != 0 && main - 1 == index)) info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->port_type = NULL;
    /* Tells the host that no input and output pair may share a buffer. */
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}

static const clap_plugin_audio_ports_t audioPortsExt = {apCount, apGet};

static uint32_t npCount(const clap_plugin_t* p, bool isInput) {
    (void)p;
    enter(KOVA_TC_NOTE_PORTS_COUNT);
    if (!isInput) return 0;
    /* Capped at the length of the dialect table; 0 means one port. */
    return ctl->notePortCount == 0 ? 1 : (ctl->notePortCount > KOVA_TC_MAX_NOTE_PORTS ? KOVA_TC_MAX_NOTE_PORTS : ctl->notePortCount);
}

static bool npGet(const clap_plugin_t* p, uint32_t index, bool isInput, clap_note_port_info_t* info) {
    (void)p;
    (void)isInput;
    enter(KOVA_TC_NOTE_PORTS_GET);
    memset(info, 0, sizeof *info);
    info->id = index;
    uint32_t dialects = ctl->notePortCount == 0 ? CLAP_NOTE_DIALECT_CLAP : ctl->noteDialects[index % KOVA_TC_MAX_NOTE_PORTS];
    info->supported_dialects = dialects;
    /* Stays CLAP even if the table leaves that dialect out of the supported ones. */
    info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
    snprintf(info->name, sizeof info->name, "notes %u", index);
    return true;
}

static const clap_plugin_note_ports_t notePortsExt = {npCount, npGet};

/* ---- the editor ("clap.gui", API "x11", embedded only) ---- */

static bool isX11Embedded(const char* api, bool floating) {
    return api != NULL && strcmp(api, CLAP_WINDOW_API_X11) == 0 && !floating;
}

static void destroyWindow(struct instance* in) {
    if (in->display != NULL && in->window != 0) {
        XDestroyWindow(in->display, in->window);
        /* Waits until the server has handled the request, so the window is gone before guiWindow
           reads 0. */
        XSync(in->display, False);
    }
    in->window = 0;
    __atomic_store_n(&ctl->guiWindow, 0, __ATOMIC_SEQ_CST);
}

static void closeGui(struct instance* in) {
    /* The window goes first because destroying it needs the connection. The fields are cleared on
       the way, so a second call, as from plDestroy after gDestroy, finds nothing left to close. */
    destroyWindow(in);
    if (in->display != NULL) XCloseDisplay(in->display);
    in->display = NULL;
    in->guiCreated = false;
}

static bool gIsApiSupported(const clap_plugin_t* p, const char* api, bool floating) {
    (void)p;
    enter(KOVA_TC_GUI_IS_API_SUPPORTED);
    return isX11Embedded(api, floating);
}

static bool gGetPreferredApi(const clap_plugin_t* p, const char** api, bool* floating) {
    (void)p;
    /* Counted together with is_api_supported, as this call has no counter of its own. */
    enter(KOVA_TC_GUI_IS_API_SUPPORTED);
    *api = CLAP_WINDOW_API_X11;
    *floating = false;
    return true;
}

static bool gCreate(const clap_plugin_t* p, const char* api, bool floating) {
    enter(KOVA_TC_GUI_CREATE);
    /* Only marks the editor as created. The X connection and the window wait for set_parent, which
       brings the parent they need. */
    if (ctl->refuseGuiCreate || !isX11Embedded(api, floating)) return false;
    self(p)->guiCreated = true;
    return true;
}

static void gDestroy(const clap_plugin_t* p) {
    enter(KOVA_TC_GUI_DESTROY);
    closeGui(self(p));
}

static bool gGetSize(const clap_plugin_t* p, uint32_t* width, uint32_t* height) {
    (void)p;
    enter(KOVA_TC_GUI_GET_SIZE);
    if (ctl->refuseGuiSize) return false;
    *width = ctl->guiWidth;
    *height = ctl->guiHeight;
    return true;
}

/* The window's background in the default screen's TrueColor visual. */
static unsigned long backgroundPixel(Display* d) {
    XVisualInfo want;
    memset(&want, 0, sizeof want);
    want.screen = DefaultScreen(d);
    want.class = TrueColor;
    int n = 0;
    XVisualInfo* found = XGetVisualInfo(d, VisualScreenMask | VisualClassMask, &want, &n);
    uint32_t c = ctl->guiColour;
    /* Used as it stands if there is no TrueColor visual or the colour cannot be allocated. */
    unsigned long pixel = c & 0xffffffu;
    if (found != NULL && n > 0) {
        XColor colour;
        memset(&colour, 0, sizeof colour);
        /* X takes 16 bits a channel, and multiplying by 0x101 repeats the byte: 0x80 becomes
           0x8080 and 0xff becomes 0xffff, so full stays full. */
        colour.red = (unsigned short)(((c >> 16) & 0xff) * 0x101);
        colour.green = (unsigned short)(((c >> 8) & 0xff) * 0x101);
        colour.blue = (unsigned short)((c & 0xff) * 0x101);
        colour.flags = DoRed | DoGreen | DoBlue;
        if (XAllocColor(d, DefaultColormap(d, want.screen), &colour)) pixel = colour.pixel;
    }
    if (found != NULL) XFree(found);
    return pixel;
}

/* Xlib's default handler ends the process on an error such as a parent window that is
   gone; while the window is made, an error only fails set_parent. */
static bool xFailed;

static int noteXError(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    xFailed = true;
    return 0;
}

static bool gSetParent(const clap_plugin_t* p, const clap_window_t* window) {
    struct instance* in = self(p);
    enter(KOVA_TC_GUI_SET_PARENT);
    if (window == NULL) return false;
    /* Noted before the refusal, so the test sees which parent was offered even when the call
       fails. */
    __atomic_store_n(&ctl->guiParent, (uint64_t)window->x11, __ATOMIC_SEQ_CST);
    if (ctl->refuseSetParent) return false;
    /* A repeated set_parent replaces the window instead of leaving two. */
    destroyWindow(in);
    if (in->display == NULL) in->display = XOpenDisplay(NULL);
    if (in->display == NULL) return false;
    unsigned int w = ctl->guiWidth, h = ctl->guiHeight;
    if (w == 0 || h == 0) {
        w = 640;
        h = 480;
    }
    /* Brings in errors of earlier requests while the old handler is still in place, so they are
       not blamed on this window. */
    XSync(in->display, False);
    xFailed = false;
    /* The handler applies to the whole process, not to this connection, so the previous one is put
       back right after the window is made. */
    int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler(noteXError);
    in->window = XCreateSimpleWindow(in->display, (Window)window->x11, 0, 0, w, h, 0, 0, backgroundPixel(in->display));
    XMapWindow(in->display, in->window);
    XFlush(in->display);
    /* X reports errors late. This round trip makes a bad parent show up while noteXError is still
       installed. */
    XSync(in->display, False);
    XSetErrorHandler(previous);
    /* XCreateSimpleWindow returns an id before the server has judged the request, so only the flag
       tells that it failed. The id is then dropped, which keeps later calls from using a window
       that does not exist. */
    if (xFailed || in->window == 0) {
        in->window = 0;
        return false;
    }
    __atomic_store_n(&ctl->guiWindow, (uint64_t)in->window, __ATOMIC_SEQ_CST);
    return true;
}

static bool gShow(const clap_plugin_t* p) {
    struct instance* in = self(p);
    enter(KOVA_TC_GUI_SHOW);
    if (ctl->refuseShow) return false;
    if (in->display != NULL && in->window != 0) {
        /* set_parent has already mapped the window, so this matters after a hide. With no window
           there is nothing to do and the answer is still true. */
        XMapWindow(in->display, in->window);
        XSync(in->display, False);
    }
    return true;
}

static bool gHide(const clap_plugin_t* p) {
    struct instance* in = self(p);
    enter(KOVA_TC_GUI_HIDE);
    if (in->display != NULL && in->window != 0) {
        XUnmapWindow(in->display, in->window);
        XSync(in->display, False);
    }
    return true;
}

static bool gSetScale(const clap_plugin_t* p, double scale) {
    (void)p;
    (void)scale;
    /* This and the other optional editor calls share one counter, and those that return an answer
       refuse. */
    enter(KOVA_TC_GUI_OTHER);
    return false;
}

static bool gCanResize(const clap_plugin_t* p) {
    (void)p;
    enter(KOVA_TC_GUI_OTHER);
    return false;
}

static bool gGetResizeHints(const clap_plugin_t* p, clap_gui_resize_hints_t* hints) {
    (void)p;
    (void)hints;
    enter(KOVA_TC_GUI_OTHER);
    return false;
}

static bool gAdjustSize(const clap_plugin_t* p, uint32_t* width, uint32_t* height) {
    (void)p;
    (void)width;
    (void)height;
    enter(KOVA_TC_GUI_OTHER);
    return false;
}

static bool gSetSize(const clap_plugin_t* p, uint32_t width, uint32_t height) {
    (void)p;
    (void)width;
    (void)height;
    enter(KOVA_TC_GUI_OTHER);
    return false;
}

static bool gSetTransient(const clap_plugin_t* p, const clap_window_t* window) {
    (void)p;
    (void)window;
    enter(KOVA_TC_GUI_OTHER);
    return false;
}

static void gSuggestTitle(const clap_plugin_t* p, const char* title) {
    (void)p;
    (void)title;
    enter(KOVA_TC_GUI_OTHER);
}

/* Filled by position, so the order must stay that of clap_plugin_gui_t. */
static const clap_plugin_gui_t guiExt = {gIsApiSupported, gGetPreferredApi, gCreate,     gDestroy,        gSetScale,
                                         gGetSize,        gCanResize,       gGetResizeHints, gAdjustSize, gSetSize,
                                         gSetParent,      gSetTransient,    gSuggestTitle, gShow,       gHide};

static bool plInit(const clap_plugin_t* p) {
    struct instance* in = self(p);
    enter(KOVA_TC_INIT);
    /* Instances of one module may be initialised on several threads at once. */
    __atomic_store_n(&ctl->hostMajor, in->host->clap_version.major, __ATOMIC_RELAXED);
    __atomic_store_n(&ctl->hostMinor, in->host->clap_version.minor, __ATOMIC_RELAXED);
    __atomic_store_n(&ctl->hostRevision, in->host->clap_version.revision, __ATOMIC_RELAXED);
    /* The host's extensions may be asked for from init on, which is why create only stores the
       host pointer. */
    __atomic_store_n(&ctl->hostServesGui, in->host->get_extension(in->host, "clap.gui") != NULL, __ATOMIC_RELAXED);
    __atomic_store_n(&ctl->hostServesThreadCheck, in->host->get_extension(in->host, "clap.thread-check") != NULL,
                     __ATOMIC_RELAXED);
    __atomic_store_n(&ctl->hostServesParams, in->host->get_extension(in->host, CLAP_EXT_PARAMS) != NULL,
                     __ATOMIC_RELAXED);
    return !ctl->refuseInit;
}

static void closeGui(struct instance* in);

static void plDestroy(const clap_plugin_t* p) {
    enter(KOVA_TC_DESTROY);
    /* A host that forgets to destroy the editor must not leave the window behind. */
    closeGui(self(p));
    __atomic_sub_fetch(&ctl->liveInstances, 1, __ATOMIC_SEQ_CST);
    /* Comes last, as closeGui still needs the instance. The pointer the host holds is dead from
       here. */
    free(self(p));
}

static bool plActivate(const clap_plugin_t* p, double rate, uint32_t minFrames, uint32_t maxFrames) {
    (void)minFrames;
    enter(KOVA_TC_ACTIVATE);
    self(p)->rate = rate;
    /* Recorded even if the activation is then refused. */
    ctl->lastActivateRate = rate;
    ctl->lastActivateMaxFrames = maxFrames;
    return !ctl->refuseActivate;
}

static void plDeactivate(const clap_plugin_t* p) {
    (void)p;
    enter(KOVA_TC_DEACTIVATE);
}

static bool plStart(const clap_plugin_t* p) {
    (void)p;
    enter(KOVA_TC_START);
    return !ctl->refuseStart;
}

static void plStop(const clap_plugin_t* p) {
    (void)p;
    enter(KOVA_TC_STOP);
}

static void plReset(const clap_plugin_t* p) {
    /* Only the held key is dropped; gain and phase carry on. */
    self(p)->key = -1;
    enter(KOVA_TC_RESET);
}

static void makeRequests(struct instance* in, const clap_process_t* process) {
    uint32_t r = ctl->requests;
    if (r == 0) return;
    const clap_host_t* h = in->host;
    /* The pointers are used as returned, so the params, latency and state bits need a host that
       serves the matching extension. */
    const clap_host_params_t* hp = (const clap_host_params_t*)h->get_extension(h, CLAP_EXT_PARAMS);
    const clap_host_latency_t* hl = (const clap_host_latency_t*)h->get_extension(h, CLAP_EXT_LATENCY);
    const clap_host_state_t* hs = (const clap_host_state_t*)h->get_extension(h, CLAP_EXT_STATE);
    if (r & KOVA_TC_REQ_RESTART) h->request_restart(h);
    if (r & KOVA_TC_REQ_CALLBACK) h->request_callback(h);
    clap_param_rescan_flags rescan = 0;
    if (r & KOVA_TC_REQ_RESCAN_VALUES) rescan |= CLAP_PARAM_RESCAN_VALUES;
    if (r & KOVA_TC_REQ_RESCAN_INFO) rescan |= CLAP_PARAM_RESCAN_INFO;
    if (r & KOVA_TC_REQ_RESCAN_ALL) rescan |= CLAP_PARAM_RESCAN_ALL;
    if (rescan != 0) hp->rescan(h, rescan); /* one call with every flag asked for */
    if (r & KOVA_TC_REQ_LATENCY_CHANGED) hl->changed(h);
    if (r & KOVA_TC_REQ_MARK_DIRTY) hs->mark_dirty(h);
    if (r & KOVA_TC_REQ_FLUSH) hp->request_flush(h);
    if (r & KOVA_TC_REQ_PUSH_PARAM) {
        clap_event_param_value_t e;
        /* Leaves the event's time at 0, the start of the block. */
        memset(&e, 0, sizeof e);
        e.header.size = sizeof e;
        e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        e.header.type = CLAP_EVENT_PARAM_VALUE;
        e.param_id = ctl->pushId;
        /* Here -1 means no particular note, port, channel or key, so the value applies to the
           whole plug-in. */
        e.note_id = -1;
        e.port_index = e.channel = e.key = -1;
        e.value = ctl->pushValue;
        process->out_events->try_push(process->out_events, &e.header);
        /* plProcess reads the gain after these requests, so the pushed value already shapes this
           block and wins over one that came in with it. */
        if (e.param_id == KOVA_TC_GAIN_PARAM_ID) storeGain(in, ctl->pushValue);
    }
}

static clap_process_status plProcess(const clap_plugin_t* p, const clap_process_t* process) {
    struct instance* in = self(p);
    enter(KOVA_TC_PROCESS);
    ctl->lastFrames = process->frames_count;
    /* The events are applied before any sample is made, so one at frame 200 already counts from
       frame 0 of the block. */
    applyEvents(in, process->in_events);
    makeRequests(in, process);
    /* Comes after the events and requests, so these still take effect in a failed call. Set to 2,
       it fails two calls and the third works again; the outputs of a failed call are not written. */
    if (ctl->processErrors > 0) {
        ctl->processErrors -= 1;
        return CLAP_PROCESS_ERROR;
    }
    const double gain = loadGain(in);
    for (uint32_t o = 0; o < process->audio_outputs_count; ++o) {
        const clap_audio_buffer_t* out = &process->audio_outputs[o];
        for (uint32_t c = 0; c < out->channel_count; ++c) {
            float* dst = out->data32[c];
            if (in->instrument) {
                /* The pitch is 440 Hz whatever key is held. 48000 stands in for a rate that is not
                   positive. */
                double step = 2.0 * 3.14159265358979 * 440.0 / (in->rate > 0 ? in->rate : 48000.0);
                /* Each channel starts from the same stored phase, so they carry the same signal.
                   The stored phase moves on once, after the loops. */
                double phase = in->phase;
                for (uint32_t i = 0; i < process->frames_count; ++i) {
                    dst[i] = in->key >= 0 ? (float)(0.25 * sin(phase)) : 0.0f;
                    phase += step;
                }
                continue;
            }
            const float* src = NULL;
            /* An output without an input at the same index stays silent. */
            if (o < process->audio_inputs_count && process->audio_inputs[o].channel_count > 0) {
                const clap_audio_buffer_t* ib = &process->audio_inputs[o];
                /* Missing input channels repeat the last one: a mono input feeds both sides of a
                   stereo output. */
                src = ib->data32[c < ib->channel_count ? c : ib->channel_count - 1];
            }
            for (uint32_t i = 0; i < process->frames_count; ++i) dst[i] = src != NULL ? (float)(src[i] * gain) : 0.0f;
        }
    }
    /* Moves on by the whole block, key or no key, so the next block continues the wave. At 48000
       Hz, 480 frames make 4.4 turns. */
    if (in->instrument) in->phase += 2.0 * 3.14159265358979 * 440.0 / (in->rate > 0 ? in->rate : 48000.0) * process->frames_count;
    return CLAP_PROCESS_CONTINUE;
}

static const void* plGetExtension(const clap_plugin_t* p, const char* id) {
    enter(KOVA_TC_GET_EXTENSION);
    bool instrument = self(p)->instrument;
    /* An instrument offers no parameters, and further down only an instrument offers note ports,
       whatever the switches say. */
    if (strcmp(id, CLAP_EXT_PARAMS) == 0) return ctl->noParams || instrument ? NULL : &paramsExt;
    if (strcmp(id, CLAP_EXT_STATE) == 0) return ctl->hasState ? &stateExt : NULL;
    if (strcmp(id, CLAP_EXT_LATENCY) == 0) return ctl->hasLatency ? &latencyExt : NULL;
    if (strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return ctl->noAudioPorts ? NULL : &audioPortsExt;
    if (strcmp(id, CLAP_EXT_NOTE_PORTS) == 0) return ctl->noNotePorts || !instrument ? NULL : &notePortsExt;
    if (strcmp(id, CLAP_EXT_GUI) == 0) return ctl->hasGui ? &guiExt : NULL;
    return NULL;
}

/* Waits (for a test to let go) while `flag` is set. */
static void holdWhile(const uint32_t* flag) {
    while (__atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0) usleep(1000);
}

static void plOnMainThread(const clap_plugin_t* p) {
    (void)p;
    enter(KOVA_TC_ON_MAIN_THREAD);
    /* Blocks the calling thread. The call is already counted, so the test can tell that it has
       arrived here. */
    holdWhile(&ctl->holdMainThread);
}

/* ---- factory and entry ---- */

static uint32_t fCount(const clap_plugin_factory_t* f) {
    (void)f;
    enter(KOVA_TC_FACTORY_COUNT);
    /* Wins over classCount, where 0 means the number of records. */
    if (ctl->noClasses) return 0;
    return ctl->classCount != 0 ? ctl->classCount : specCount();
}

static const clap_plugin_descriptor_t* fDescriptor(const clap_plugin_factory_t* f, uint32_t index) {
    (void)f;
    enter(KOVA_TC_GET_DESCRIPTOR);
    return describe(index);
}

static const clap_plugin_t* fCreate(const clap_plugin_factory_t* f, const clap_host_t* host, const char* id) {
    (void)f;
    enter(KOVA_TC_CREATE);
    /* Holds before the search, with the call already counted, so a test can act while a creation
       is under way. */
    holdWhile(&ctl->holdCreate);
    uint32_t n = specCount();
    /* Goes through the records, not the reported count, as wrapped classes repeat the same ids.
       With equal ids the first record wins, and one with a null descriptor cannot be created. */
    for (uint32_t i = 0; i < n; ++i) {
        const clap_plugin_descriptor_t* d = describe(i);
        if (d == NULL || strcmp(d->id, id) != 0) continue;
        /* Zeroing leaves the editor closed, the state empty and the phase at 0. Gain and key need
           other starting values and are set below. */
        struct instance* in = calloc(1, sizeof *in);
        if (in == NULL) return NULL;
        in->host = host;
        in->cls = i;
        in->instrument = specOf(i)->instrument != 0;
        storeGain(in, 1.0);
        in->key = -1;
        in->plugin.desc = d;
        /* Must be set before the host makes a call, because self relies on it. */
        in->plugin.plugin_data = in;
        in->plugin.init = plInit;
        in->plugin.destroy = plDestroy;
        in->plugin.activate = plActivate;
        in->plugin.deactivate = plDeactivate;
        in->plugin.start_processing = plStart;
        in->plugin.stop_processing = plStop;
        in->plugin.reset = plReset;
        in->plugin.process = plProcess;
        in->plugin.get_extension = plGetExtension;
        in->plugin.on_main_thread = plOnMainThread;
        /* Counted only once the instance is complete; plDestroy takes it off again, so a balanced
           host ends at 0. */
        __atomic_add_fetch(&ctl->liveInstances, 1, __ATOMIC_SEQ_CST);
        return &in->plugin;
    }
    return NULL;
}

static const clap_plugin_factory_t factory = {fCount, fDescriptor, fCreate};

static bool entryInit(const char* path) {
    (void)path;
    enter(KOVA_TC_ENTRY_INIT);
    return !ctl->refuseEntryInit;
}

static void entryDeinit(void) { enter(KOVA_TC_ENTRY_DEINIT); }

static const void* entryGetFactory(const char* id) {
    enter(KOVA_TC_GET_FACTORY);
    /* noFactory answers like a module that lacks this factory, although its entry was initialised. */
    if (ctl->noFactory || strcmp(id, CLAP_PLUGIN_FACTORY_ID) != 0) return NULL;
    return &factory;
}

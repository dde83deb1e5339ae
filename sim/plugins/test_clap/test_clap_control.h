/* The control block of the project's misbehaving CLAP test module, shared with the tests
   through the file "<module path>.ctl" that the module maps when it is loaded. Zeroed, it
   describes one stereo pass-through effect with a gain parameter; switches change the
   module's metadata, make chosen calls crash and set what the plug-in asks of its host;
   counters show what the host called and from which thread. */
#ifndef KOVA_TEST_CLAP_CONTROL_H
#define KOVA_TEST_CLAP_CONTROL_H

#include <stdint.h>

enum kova_tc_call {
    KOVA_TC_ENTRY_INIT,
    KOVA_TC_ENTRY_DEINIT,
    KOVA_TC_GET_FACTORY,
    KOVA_TC_FACTORY_COUNT,
    KOVA_TC_GET_DESCRIPTOR,
    KOVA_TC_CREATE,
    KOVA_TC_INIT,
    KOVA_TC_DESTROY,
    KOVA_TC_ACTIVATE,
    KOVA_TC_DEACTIVATE,
    KOVA_TC_START,
    KOVA_TC_STOP,
    KOVA_TC_RESET,
    KOVA_TC_PROCESS,
    KOVA_TC_GET_EXTENSION,
    KOVA_TC_ON_MAIN_THREAD,
    KOVA_TC_PARAMS_COUNT,
    KOVA_TC_PARAMS_INFO,
    KOVA_TC_PARAMS_VALUE,
    KOVA_TC_PARAMS_TEXT,
    KOVA_TC_PARAMS_FLUSH,
    KOVA_TC_STATE_SAVE,
    KOVA_TC_STATE_LOAD,
    KOVA_TC_LATENCY_GET,
    KOVA_TC_AUDIO_PORTS_COUNT,
    KOVA_TC_AUDIO_PORTS_GET,
    KOVA_TC_NOTE_PORTS_COUNT,
    KOVA_TC_NOTE_PORTS_GET,
    KOVA_TC_GUI_IS_API_SUPPORTED,
    KOVA_TC_GUI_CREATE,
    KOVA_TC_GUI_DESTROY,
    KOVA_TC_GUI_GET_SIZE,
    KOVA_TC_GUI_SET_PARENT,
    KOVA_TC_GUI_SHOW,
    KOVA_TC_GUI_HIDE,
    KOVA_TC_GUI_OTHER, /* set_scale, can_resize, resize hints, sizes, transient, title */
    KOVA_TC_CALL_COUNT
};

/* What a class's feature list holds besides its kind. */
enum kova_tc_features {
    KOVA_TC_FEATURES_PLAIN = 0,      /* "audio-effect" or "instrument" */
    KOVA_TC_FEATURES_NONE = 1,       /* a null list */
    KOVA_TC_FEATURES_WRONG_CASE = 2, /* "Instrument" */
    KOVA_TC_FEATURES_COUNT = 3,      /* featureCount entries ("stereo"), then the null */
    KOVA_TC_FEATURES_LONG = 4        /* one feature of featureCount characters */
};

#define KOVA_TC_MAX_CLASSES 4
#define KOVA_TC_ID_CAPACITY 4200
#define KOVA_TC_MAX_PARAMS 8
#define KOVA_TC_MAX_PORTS 20
#define KOVA_TC_MAX_NOTE_PORTS 4
#define KOVA_TC_EVENT_LOG 16

struct kova_tc_class {
    char id[KOVA_TC_ID_CAPACITY]; /* empty: "kova.test.<index>" */
    char name[64];
    uint32_t instrument;
    uint32_t features; /* kova_tc_features */
    uint32_t featureCount;
    uint32_t versionZero;
    uint32_t nullDescriptor;
};

struct kova_tc_param {
    uint32_t id;
    uint32_t flags;
    double min, max, def, value;
    char name[64];
    int32_t emptyTextAt; /* a stepped value whose text is empty; -1 none */
    uint32_t refuseInfo;
};

/* Requests the plug-in makes during each process call. */
enum kova_tc_request {
    KOVA_TC_REQ_RESTART = 1,
    KOVA_TC_REQ_CALLBACK = 2,
    KOVA_TC_REQ_RESCAN_VALUES = 4,
    KOVA_TC_REQ_RESCAN_ALL = 8,
    KOVA_TC_REQ_LATENCY_CHANGED = 16,
    KOVA_TC_REQ_MARK_DIRTY = 32,
    KOVA_TC_REQ_FLUSH = 64,
    KOVA_TC_REQ_PUSH_PARAM = 128,
    KOVA_TC_REQ_RESCAN_INFO = 256
};

struct kova_tc_event {
    uint32_t type, time;
    int32_t key, channel, port;
    double velocity;
    uint8_t midi[3];
};

struct kova_tc_control {
    /* Switches. */
    uint32_t crash[KOVA_TC_CALL_COUNT]; /* non-zero: the call crashes from that call on (1-based) */
    uint32_t entryVersionZero;
    uint32_t entryVersionFaults; /* the entry's memory is unreadable */
    uint32_t refuseEntryInit;
    uint32_t noFactory;
    uint32_t classCount; /* reported; 0 means specCount (or 1) */
    uint32_t specCount;  /* used class records; 0 means 1 */
    struct kova_tc_class classes[KOVA_TC_MAX_CLASSES];
    uint32_t refuseInit, refuseActivate, refuseStart;
    uint32_t processErrors; /* the next n process calls answer CLAP_PROCESS_ERROR */
    uint32_t noAudioPorts, noNotePorts, noParams, hasState, hasLatency;
    uint32_t latency;
    uint32_t inPorts, outPorts;
    uint32_t portsGiven; /* non-zero: inPorts/outPorts and the channel table below apply */
    uint32_t channels[2][KOVA_TC_MAX_PORTS]; /* [0] inputs, [1] outputs */
    uint32_t mainIn, mainOut;               /* main port index + 1; 0 = no port marked main */
    uint32_t notePortCount;
    uint32_t noteDialects[KOVA_TC_MAX_NOTE_PORTS];
    uint32_t paramCount; /* reported; 0 means paramSpecs (or the gain parameter) */
    uint32_t paramSpecs;
    struct kova_tc_param params[KOVA_TC_MAX_PARAMS];
    uint32_t paramGeneration; /* renames the generated parameters */
    uint32_t saveMode;        /* 0 bytes, 1 a null buffer, 2 one write over 1 GiB, 3 the instance's own loaded state */
    uint32_t refuseSave;      /* save answers false */
    uint32_t refuseLoad;      /* load reads the state, then answers false */
    uint32_t saveBytes;       /* saveMode 0: non-zero writes this many bytes of 0x5a instead */
    uint32_t holdCreate;      /* create_plugin waits while this is non-zero */
    uint32_t holdMainThread;  /* on_main_thread waits while this is non-zero */
    uint32_t requests;        /* kova_tc_request bits made during each process call */
    uint32_t pushId;
    double pushValue;
    /* Counters and records. */
    uint32_t calls[KOVA_TC_CALL_COUNT];
    int32_t threads[KOVA_TC_CALL_COUNT]; /* thread id of the last call */
    uint32_t hostMajor, hostMinor, hostRevision;
    uint32_t hostServesGui, hostServesThreadCheck, hostServesParams;
    uint32_t lastActivateMaxFrames;
    double lastActivateRate;
    uint32_t lastFrames;
    uint32_t paramEvents;
    uint32_t lastParamId;
    double lastParamValue;
    uint32_t noteEvents;
    struct kova_tc_event events[KOVA_TC_EVENT_LOG];
    uint32_t stateLoaded;
    uint8_t stateBytes[64];
    uint32_t stateSize;
    int64_t lastWrite; /* what the host's stream answered the last write of save */
    int32_t liveInstances; /* created and not yet destroyed */
    /* The "clap.gui" extension (API "x11", not floating): an X window of the plug-in's own,
       under the host's parent window and filled with guiColour. */
    uint32_t hasGui;
    uint32_t guiWidth, guiHeight; /* what get_size reports (0 x 0 is reported as such) */
    uint32_t refuseGuiSize;       /* get_size answers false */
    uint32_t refuseGuiCreate, refuseSetParent, refuseShow;
    uint32_t guiColour;  /* 0xRRGGBB */
    uint64_t guiParent;  /* the parent window set_parent was given */
    uint64_t guiWindow;  /* the plug-in's own window while it exists, else 0 */
    uint32_t noClasses;  /* the factory counts 0 classes */
};

#define KOVA_TC_GAIN_PARAM_ID 1u
#define KOVA_TC_CONTROL_SUFFIX ".ctl"

#endif

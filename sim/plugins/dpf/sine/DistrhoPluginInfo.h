// Build-time description of the DPF test sine instrument; KOVA_DPF_SINE_MONO builds the
// one-output variant.
#pragma once

// Gives DPF the compile-time identity and abilities of the plug-in: a synth with no audio inputs
// and no UI that reports latency and keeps full state. Each variant has its own URI, CLAP id and
// unique id, so a host can list both without taking one for the other.
#define DISTRHO_PLUGIN_BRAND "KOVA Tests"
#define DISTRHO_PLUGIN_BRAND_ID Kova
#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_IS_SYNTH 1
#define DISTRHO_PLUGIN_NUM_INPUTS 0
#define DISTRHO_PLUGIN_WANT_LATENCY 1
#define DISTRHO_PLUGIN_WANT_STATE 1
#define DISTRHO_PLUGIN_WANT_FULL_STATE 1
#if KOVA_DPF_SINE_MONO
#define DISTRHO_PLUGIN_NAME "KOVA DPF Test Sine Mono"
#define DISTRHO_PLUGIN_URI "urn:kova:test:dpf-sine-mono"
#define DISTRHO_PLUGIN_CLAP_ID "kova.test.dpf-sine-mono"
// Has to match the four characters getUniqueId packs for the mono class.
#define DISTRHO_PLUGIN_UNIQUE_ID KdSm
#define DISTRHO_PLUGIN_NUM_OUTPUTS 1
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Instrument|Synth|Mono"
#define DISTRHO_PLUGIN_CLAP_FEATURES "instrument", "synthesizer", "mono"
#else
#define DISTRHO_PLUGIN_NAME "KOVA DPF Test Sine"
#define DISTRHO_PLUGIN_URI "urn:kova:test:dpf-sine"
#define DISTRHO_PLUGIN_CLAP_ID "kova.test.dpf-sine"
#define DISTRHO_PLUGIN_UNIQUE_ID KdSs
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Instrument|Synth|Stereo"
#define DISTRHO_PLUGIN_CLAP_FEATURES "instrument", "synthesizer", "stereo"
#endif

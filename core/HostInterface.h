/* The interface between a host program and the export plug-in "vrml.kpn".
 * Usable from C and C++. A host loads the module, looks up the entry points
 * below by name and calls them on its user-interface thread, one at a time:
 *
 *   DescribePlugin  at any time: copies the display name (at most 27 bytes
 *                   with its terminator) and stores the kind code 2;
 *   InitPlugin      once before the first RunPlugin: the module copies the
 *                   table (the host may free it on return); a later call
 *                   replaces the copy;
 *   RunPlugin       per export: 1 when the output file was written, 0 when
 *                   the user cancelled or the export failed.
 *
 * The module also exports a pointer to the parameter dialog of the current
 * export, null before the first one, under the name _VRMLForm (the ELF module
 * also as VRMLForm). Hosts only pass it around; its type is opaque here.
 *
 * The Windows DLL exports exactly DescribePlugin, InitPlugin, RunPlugin and
 * _VRMLForm, undecorated, through its module definition file (vrml.def).
 */
#ifndef BRENMOOR_HOST_INTERFACE_H
#define BRENMOOR_HOST_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

/* The calling convention of the entry points and of the host functions:
 * stdcall on 32-bit Windows, the platform's default C convention elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define BRENMOOR_CALL __stdcall
#else
#define BRENMOOR_CALL
#endif

/* Marks the module's exports while the module itself is built
 * (BRENMOOR_PLUGIN_BUILD); nothing for a host. On Windows the module
 * definition file names the exports: dllexport would add the decorated
 * stdcall names ("DescribePlugin@8") beside them. */
#if !defined(BRENMOOR_PLUGIN_BUILD) || defined(_WIN32)
#define BRENMOOR_EXPORT
#elif defined(__GNUC__)
#define BRENMOOR_EXPORT __attribute__((visibility("default")))
#else
#define BRENMOOR_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What GetTerrainInfo fills. The plug-in reads only these fields; bytes 8 to
 * 23 belong to the host. A host whose record is larger must know that the
 * plug-in passes storage of exactly this size. */
typedef struct TerrainInfo {
    int32_t Width;           /* samples per row */
    int32_t Height;          /* rows */
    unsigned char Reserved[16];
    double MaxElevation;     /* no height exceeds it */
    double MinElevation;     /* no height lies below it */
} TerrainInfo;

/* Slot 0. The first argument is always 0. */
typedef void(BRENMOOR_CALL* GetTerrainInfoFunction)(int32_t zero, TerrainInfo* info);

/* Slot 9. Fills `count` floats (Width x Height), row after row, the column
 * running fastest: column c of row r is element r * Width + c. */
typedef void(BRENMOOR_CALL* GetTerrainHeightsFunction)(int32_t zero, int32_t count, float* heights);

/* One slot of the host's table: 8 bytes. A 64-bit build reads all 8 bytes as
 * the function's address; a 32-bit build reads bytes 0 to 3 and never looks at
 * bytes 4 to 7. */
typedef union HostSlot {
    void(BRENMOOR_CALL* function)(void);
    unsigned char bytes[8];
} HostSlot;

#define HOST_SERVICES_SLOTS 32
#define HOST_SLOT_TERRAIN_INFO 0
#define HOST_SLOT_TERRAIN_HEIGHTS 9

/* The host's table: 32 slots, 8 bytes apart, 256 bytes. Only slots 0 and 9
 * are ever called; the others are copied and may hold anything, zero too. */
typedef struct HostServices {
    HostSlot slot[HOST_SERVICES_SLOTS];
} HostServices;

#ifdef __cplusplus
class TVRMLForm;
#else
typedef struct TVRMLForm TVRMLForm;
#endif

/* The entry points' types, for a host that looks them up by name. */
typedef void(BRENMOOR_CALL* DescribePluginFunction)(char* name, int32_t* kind);
typedef void(BRENMOOR_CALL* InitPluginFunction)(const HostServices* services);
typedef int32_t(BRENMOOR_CALL* RunPluginFunction)(void);

#define PLUGIN_KIND_EXPORT 2

BRENMOOR_EXPORT void BRENMOOR_CALL DescribePlugin(char* name, int32_t* kind);
BRENMOOR_EXPORT void BRENMOOR_CALL InitPlugin(const HostServices* services);
BRENMOOR_EXPORT int32_t BRENMOOR_CALL RunPlugin(void);
extern BRENMOOR_EXPORT TVRMLForm* VRMLForm;

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(HostSlot) == 8, "a slot is 8 bytes");
static_assert(sizeof(HostServices) == 256, "the table is 32 slots of 8 bytes");
static_assert(offsetof(TerrainInfo, MaxElevation) == 24 && offsetof(TerrainInfo, MinElevation) == 32,
              "the plug-in reads the elevations at bytes 24 and 32");
#endif

#endif /* BRENMOOR_HOST_INTERFACE_H */

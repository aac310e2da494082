/*
 * cfgsvc: one configuration service for the modules of a host process.
 *
 * Texts are 8-bit NUL-terminated byte strings. Result codes: 0 is success,
 * CFG_EINVAL (-1000) a refused argument or a failed save, CFG_ENOINIT (-996)
 * a call before cfg_init or after cfg_deinit, CFG_ENOENTRY (-992) a missing
 * entry point of the remote-call library, CFG_ENOTFOUND (-986) no such value
 * or open file, CFG_EOPEN (-981) an append-file that cannot be opened.
 *
 * cfg_init and cfg_deinit must not overlap any other call into the library.
 * Between them every other function may be called from several threads.
 */
#ifndef CFGSVC_H
#define CFGSVC_H

#if defined(_WIN32)
/* The DLL's exports are listed in its .def file; CFGSVC_STATIC is for
 * programs that link the library's code in. */
#if defined(CFGSVC_BUILDING) || defined(CFGSVC_STATIC)
#define CFGSVC_API
#else
#define CFGSVC_API __declspec(dllimport)
#endif
#else
#define CFGSVC_API __attribute__((visibility("default")))
#endif

/* The library's version. Written by CMake from the project's version: edit
 * that, not these lines. */
#define CFGSVC_VERSION_MAJOR 0
#define CFGSVC_VERSION_MINOR 1
#define CFGSVC_VERSION_PATCH 0
#define CFGSVC_VERSION_STRING "0.1.0"
/* (end of the version) */

#define CFG_OK 0
#define CFG_EINVAL (-1000)
#define CFG_ENOINIT (-996)
#define CFG_ENOENTRY (-992)
#define CFG_ENOTFOUND (-986)
#define CFG_EOPEN (-981)

/* Size of one item of the key list: section at byte 0, key at byte 128. */
#define CFG_LIST_ITEM_SIZE 256
#define CFG_LIST_KEY_OFFSET 128
/* A buffer that receives a value must hold this many bytes. */
#define CFG_VALUE_SIZE 256

#ifdef __cplusplus
/*
 * One configuration store bound to one text file. Every operation takes the
 * store's own lock, so one store may be used from several threads; Load must
 * not run beside another Load or Save of the same store.
 */
class IConfig {
  public:
    /* Binds the store to path (1..255 bytes) and reads it; -1000 for a bad
     * path, 0 otherwise, also when the file cannot be read. */
    virtual int Load(const char* path) = 0;
    /* Replaces every entry with those of text (null is the empty text). */
    virtual int Parse(const char* text) = 0;
    /* Writes the store if it changed, to path or (null) to its own file.
     * The file is replaced atomically; -1000 when that fails. */
    virtual int Save(const char* path) = 0;
    /* Sets a value; an empty value removes the entry. -1000 when refused. */
    virtual int SetString(const char* section, const char* key, const char* value) = 0;
    /* The stored text, owned by the store, or null. It stays at the same
     * address until the entry is removed, the entries are replaced or the
     * store is destroyed, and shows later changes of the value. */
    virtual const char* GetValue(const char* section, const char* key) = 0;
    /* Copies the value into buffer (CFG_VALUE_SIZE bytes); -986 when absent. */
    virtual int GetString(const char* section, const char* key, char* buffer) = 0;
    virtual int SetInt(const char* section, const char* key, int value) = 0;
    virtual int GetInt(const char* section, const char* key) = 0;
    virtual int SetDouble(const char* section, const char* key, double value) = 0;
    virtual double GetDouble(const char* section, const char* key) = 0;
    /* Fills up to capacity list items, sorted; returns the number of entries. */
    virtual int GetList(char* items, int capacity) = 0;
    /* Writes the store back if it changed, then frees it. */
    virtual ~IConfig() {}
};
extern "C" {
#else
typedef struct IConfig IConfig;
#endif

/* Free-standing stores; they need no cfg_init. */
CFGSVC_API int create_iconfig(IConfig** out);
CFGSVC_API int release_iconfig(IConfig* cfg);
CFGSVC_API int IConfig_Load(IConfig* cfg, const char* path);
CFGSVC_API int IConfig_Save(IConfig* cfg, const char* path);
CFGSVC_API int IConfig_Parse(IConfig* cfg, const char* text);
CFGSVC_API int IConfig_SetString(IConfig* cfg, const char* section, const char* key,
                                 const char* value);
CFGSVC_API int IConfig_GetString(IConfig* cfg, const char* section, const char* key, char* buffer);
CFGSVC_API int IConfig_SetInt(IConfig* cfg, const char* section, const char* key, int value);
CFGSVC_API int IConfig_GetInt(IConfig* cfg, const char* section, const char* key);
CFGSVC_API int IConfig_SetDouble(IConfig* cfg, const char* section, const char* key, double value);
CFGSVC_API double IConfig_GetDouble(IConfig* cfg, const char* section, const char* key);
/* Returns the number of entries; writes no item. */
CFGSVC_API int IConfig_GetList(IConfig* cfg, char* items);

/* Life cycle and log folder. */
CFGSVC_API int cfg_init(void);
CFGSVC_API int cfg_deinit(void);
CFGSVC_API int cfg_load(const char* path);
/* Saves both stores and tidies the append-files; -1000 when a store could
 * not be written (it keeps its changes for the next save). */
CFGSVC_API int save_cfg_file(void);
/* The library's own text; never null. */
CFGSVC_API const char* get_log_path(void);
/* buffer must hold the whole log folder text. */
CFGSVC_API int get_log_paths(char* buffer);
CFGSVC_API int set_log_path(const char* path);

/* User store. */
CFGSVC_API int modify_cfg(const char* section, const char* key, const char* value);
CFGSVC_API const char* get_cfg(const char* section, const char* key);
CFGSVC_API int get_cfgs(const char* section, const char* key, char* buffer);
CFGSVC_API int modify_cfg_int(const char* section, const char* key, int value);
CFGSVC_API int get_cfg_int(const char* section, const char* key);
CFGSVC_API int modify_cfg_double(const char* section, const char* key, double value);
CFGSVC_API double get_cfg_double(const char* section, const char* key);
CFGSVC_API int get_cfg_list(char* items, int capacity);

/* System store. */
CFGSVC_API int modify_sys_cfg(const char* section, const char* key, const char* value);
CFGSVC_API const char* get_sys_cfg(const char* section, const char* key);
CFGSVC_API int get_sys_cfgs(const char* section, const char* key, char* buffer);
CFGSVC_API int modify_sys_cfg_int(const char* section, const char* key, int value);
CFGSVC_API int get_sys_cfg_int(const char* section, const char* key);
CFGSVC_API int modify_sys_cfg_double(const char* section, const char* key, double value);
CFGSVC_API double get_sys_cfg_double(const char* section, const char* key);

/* Append-files in the log folder. */
CFGSVC_API int files_write(const char* name, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
CFGSVC_API int files_writes(const char* name, const char* text, int offset);
CFGSVC_API int files_read(const char* name, char* buffer, int line);
CFGSVC_API int files_close(const char* name);
CFGSVC_API int files_save(const char* name, const char* new_name);
CFGSVC_API int files_get_list(char* buffer);

#ifdef __cplusplus
}
#endif

#endif /* CFGSVC_H */

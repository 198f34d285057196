/*
 * cpchsim kernel: the C interface that process-model modules call.
 *
 * Everything a loadable model module needs from the simulation kernel and its
 * support services is declared here, by the names the modules call. Nothing
 * else of the kernel is visible to a module; the host side (building and
 * running simulations) is the C++ interface in <cpchsim/host.hpp>.
 *
 * Conventions and the decisions this kernel makes:
 *
 * Time. Simulated time is a double in seconds, starting at 0.0.
 *
 * Events. The event list orders by (time, sequence): events at the same time
 * run in the order they were scheduled, so a model that schedules A then B for
 * "now" sees A first. An event handle is an 8-byte value; an all-zero handle
 * is never valid. prim_ev_valid() gives 1 only while the event is pending;
 * cancelling an event that already ran or was cancelled does nothing.
 * Scheduling at a time before now (or at NaN) is refused: it is a model error
 * that ends the run with an error status after the current invocation, and
 * the returned handle is all-zero. Handles of one run mean nothing in another.
 *
 * Processes. Object ids are small positive integers given in creation order
 * (1, 2, ...). PRIM_NOT_A_PROCESS (0x80000001) is what prim_id_self() gives
 * outside a process invocation. Every process gets one first invocation
 * (interrupt type PRIM_INTRPT_BEGIN_SIM, code 0) at its start time (0 unless
 * the host gives another), before any other event of that time, whatever the
 * tie order; processes of one start time begin in creation order. A process's
 * _init entry
 * runs when the host adds the process; one that returns 0 is a set-up error
 * and the process is never invoked. Before each invocation the kernel sets
 * SimI_Mod_State_Ptr to the process's block and SimI_Fsm_Transit_Counter to
 * the run's transit budget (1000 unless the host says otherwise).
 * Outside an invocation prim_intrpt_type() gives -1, prim_intrpt_code() 0 and
 * prim_intrpt_strm() -1; outside a run prim_sim_time() gives 0.0.
 *
 * Streams. prim_pk_send(pk, out) hands the packet to the input stream it is
 * connected to and schedules a stream interrupt (type 4) for the receiver at
 * the current time, its code being the input stream's number too;
 * prim_pk_get(in) takes the oldest packet waiting on that input stream of the
 * current process, NULL when none. The packet waits in the input stream from
 * the moment it is sent. A packet sent on an unconnected output stream is
 * destroyed, with one warning ("Warning: ...") per stream.
 *
 * End. The run ends when the next event lies beyond the duration (events at
 * exactly the duration still run), when no event is left, when the event limit
 * is reached, or after the invocation in which a model called prim_sim_end().
 * Every process then gets the end-of-simulation interrupt (type 9, code 0) in
 * creation order (as its first invocation when the run ended before its
 * start), with the clock at the duration when the run reached it;
 * then each model's _terminate entry runs with that process's block current.
 * prim_sim_duration() gives the run's duration, 0.0 for a run without one
 * (such a run ends by its event limit).
 *
 * Packets. Formats are loaded by the host from description files; fields are
 * int (32-bit) or double and start at 0. prim_pk_nfd_set() takes the value as
 * an int or a double as the field's declared type says; prim_pk_nfd_get()
 * writes an int32 or a double. A field the format lacks is a model error and
 * writes nothing. prim_pk_create_fmt() gives NULL for an unknown format.
 * Packets belong to their run: the run reclaims any that are left when the
 * host destroys it. Destroying a packet twice is a model error, not a crash.
 *
 * Statistics. prim_stat_reg() ignores index and type; the same name in the
 * same process gives the same statistic. A handle that no prim_stat_reg() of
 * the current run gave is a model error and the value is dropped.
 *
 * Model errors (reported, counted, the run goes on unless said otherwise):
 * an unknown packet field, an undeclared attribute or unknown object id
 * (prim_ima_obj_attr_get() returns -1), a foreign statistic handle, a
 * transition error (sim_pro_err_transit), and, ending the run, an event in
 * the past and a livelock (sim_pro_err_livelock, which does not return into
 * the model when called during an invocation). Each report names the process,
 * its state index and state, and its function-call stack where it applies.
 *
 * Trace. For a traced process SimE_Debug is 1, SimI_Debug_Global_Trace is 1
 * when every process is traced, SimI_Debug_Pro_Trace is 1 when the process
 * is traced by name, SimI_Event_Mod_Trace is 0; for any other process all
 * four are 0. sim_ev_trace_inhibited() is 1 for a restricted process. Trace
 * lines go under an event header, "* event N  time T  process P (model)
 * interrupt NAME (TYPE)  code C[  stream S]"; sections are indented "  >> ",
 * printed lines "     ".
 *
 * Animation. SimS_Anim_Active is 1 during a run whose host asked for
 * animation records, else 0. Each sim_obj_aapb_pr_state_update() writes one
 * tab-separated line, "time event process state forced entering", under a
 * header line of those names; time is printed with 9 decimals.
 *
 * Lists. A list is a contiguous array of element pointers. Position -2 is the
 * head (index 0) and -1 the tail (index size-1); 0 .. size-1 are indices.
 * prg_list_sort() orders ascending by the comparison (negative: a before b),
 * is stable, and runs in linear time on a list that is already sorted or has
 * one element out of place. So insertion at -2, a sort, and removal at -2
 * yield the element with the smallest key.
 *
 * Out-of-range positions never crash: access and removal give NULL, and an
 * insertion at a position past the end (or below -2) goes to the tail.
 * prim_prg_list_insert_sorted() inserts after the elements that compare
 * equal; prim_prg_list_elem_find() searches by halving when the list was put
 * in order by the same comparison (sort or sorted insertions) and linearly
 * otherwise. A NULL list is an empty list that takes nothing.
 *
 * Memory. Every block the kernel hands out (plain memory, texts, lists,
 * packets, categorised memory) carries a hidden header, so prg_mem_free() and
 * prg_list_free() release each kind correctly, packets included; a nested
 * list in prg_list_free() is emptied and released too. Freeing NULL does
 * nothing; freeing anything that is not a live kernel block (released twice,
 * or never the kernel's) is reported as a kernel notice and left alone.
 * Categories of Vos_Catmem_Register() live as long as the library: the same
 * name registered again gives the same handle (with a different size it is
 * refused, -1), and the procedure passed is never called.
 *
 * Texts and files. prg_str_decomp() of a NULL text gives an empty list.
 * prim_prg_gdf_read() takes an absolute name as it is and looks a relative one
 * up in the run's data directories in order, taking the first regular file;
 * one text per line, "\r\n" read as "\n", a last line without newline
 * counted, an empty file an empty list.
 *
 * Random numbers. An engine is xoshiro256** 1.0 whose 256-bit state is the
 * first four outputs of SplitMix64 started at its seed. In a run every
 * process draws from streams of its own, each an engine: stream 0 draws its
 * start time (when the host has it drawn), and each distribution it draws
 * from gets the next stream, 1, 2, ..., in the order of its first draw from
 * it; prim_dist_uniform() counts as one more distribution. Stream j of the
 * process of creation index i (from 0) in a run of seed s has the seed
 * mix(mix(mix(s) ^ (i + 1)) ^ (j + 1)), mix(x) being SplitMix64's output for
 * the counter x. So adding a process, or changing what one process draws,
 * leaves every other process's draws as they were, and a distribution's draws
 * do not move with the draws of another. Draws in a run outside any process
 * come from the run's engine (seed s); outside a run from a library-lifetime
 * engine seeded with 0. A uniform draw is (x >> 11) * 2^-53 for the engine's
 * next 64-bit output x, in [0, 1). The same seed gives the same draws on every
 * machine (the transforms are the kernel's own; they use the C library's log,
 * exp, cos, sqrt, pow and lgamma). A loaded distribution belongs to no run: it
 * may be kept across runs, and each outcome draws from the current process's
 * stream for it in the run current then.
 *
 * Threads. The kernel runs one invocation at a time on one thread
 * (VosS_Mt_Multiple_Threads is 0); the per-thread lookup of the call-stack
 * area is pthread_getspecific(VosS_Thread_Data_Key).
 */
#ifndef CPCHSIM_KERNEL_H
#define CPCHSIM_KERNEL_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CPCHSIM_KERNEL_API __attribute__((visibility("default")))

/* ---- Values passed through the interface ------------------------------ */

/* Object id of a process; PRIM_NOT_A_PROCESS outside a process. */
typedef int32_t PrimObjid;
#define PRIM_NOT_A_PROCESS ((PrimObjid)0x80000001)

/* Interrupt types. */
#define PRIM_INTRPT_BEGIN_SIM 1
#define PRIM_INTRPT_SELF 3
#define PRIM_INTRPT_STRM 4
#define PRIM_INTRPT_ENDSIM 9

/* An 8-byte event handle; all-zero is never valid. */
typedef struct PrimEventHandle {
    uint64_t id;
} PrimEventHandle;

/* A 16-byte statistic handle. */
typedef struct PrimStatHandle {
    uint64_t process;
    uint64_t statistic;
} PrimStatHandle;

typedef struct PrimPacket PrimPacket;             /* a kernel packet */
typedef struct PrgList PrgList;                   /* a kernel list */
typedef struct PrimDistribution PrimDistribution; /* a loaded kernel distribution */

/* Comparison for lists: negative, zero or positive (a before, with, after b). */
typedef int (*PrgListCompareProc)(const void* a, const void* b);
typedef double (*PrgListKeyProc)(const void* element);

/* ---- Simulation kernel ------------------------------------------------- */

CPCHSIM_KERNEL_API PrimObjid prim_id_self(void);
CPCHSIM_KERNEL_API int prim_intrpt_type(void);
CPCHSIM_KERNEL_API int prim_intrpt_code(void);
CPCHSIM_KERNEL_API int prim_intrpt_strm(void);
CPCHSIM_KERNEL_API PrimEventHandle prim_intrpt_schedule_self(double time, int code);
CPCHSIM_KERNEL_API int prim_ev_valid(PrimEventHandle event);
CPCHSIM_KERNEL_API void prim_ev_cancel(PrimEventHandle event);
CPCHSIM_KERNEL_API double prim_sim_time(void);
/* The run's duration in seconds; 0.0 when the run has none. */
CPCHSIM_KERNEL_API double prim_sim_duration(void);

CPCHSIM_KERNEL_API PrimPacket* prim_pk_create_fmt(const char* format);
/* The value is an int or a double, as the field's declared type says. */
CPCHSIM_KERNEL_API void prim_pk_nfd_set(PrimPacket* pk, const char* field, ...);
/* Writes an int32 or a double, as the field's declared type says. */
CPCHSIM_KERNEL_API void prim_pk_nfd_get(PrimPacket* pk, const char* field, void* value);
CPCHSIM_KERNEL_API void prim_pk_total_size_dbl_set(PrimPacket* pk, double size);
CPCHSIM_KERNEL_API PrimPacket* prim_pk_copy(PrimPacket* pk);
CPCHSIM_KERNEL_API void prim_pk_destroy(PrimPacket* pk);
CPCHSIM_KERNEL_API void prim_pk_send(PrimPacket* pk, int out_stream);
CPCHSIM_KERNEL_API PrimPacket* prim_pk_get(int in_stream);

CPCHSIM_KERNEL_API PrimStatHandle prim_stat_reg(const char* name, int index, int type);
CPCHSIM_KERNEL_API void prim_stat_write(PrimStatHandle stat, double value);
CPCHSIM_KERNEL_API void prim_stat_scalar_write(const char* name, double value);

/* Stores an int32 or a double, as the attribute's declared type says.
   Returns 0 on success, -1 for an attribute the model does not declare. */
CPCHSIM_KERNEL_API int prim_ima_obj_attr_get(PrimObjid object, const char* attribute, void* value);

CPCHSIM_KERNEL_API void prim_sim_message(const char* line1, const char* line2);
CPCHSIM_KERNEL_API void prim_sim_end(const char* line1, const char* line2, const char* line3,
                                     const char* line4);

/* A distribution by name and two parameters (one-parameter distributions
   ignore the second); NULL for an unknown name or for parameters that make no
   distribution (any used parameter not finite, or out of the range below).
     "chi_square"  (k)             k > 0; gamma(k/2, 2)
     "constant"    (value)         always the value
     "exponential" (mean)          mean >= 0; by inversion
     "normal"      (mean, var)     var >= 0; trigonometric two-uniform transform
     "fast_normal" (mean, var)     var >= 0; polar method
     "poisson"     (mean)          mean >= 0 (0: always 0); integers; inversion
                                   from the mode, one uniform per outcome, up
                                   to mean 1e6; above, transformed rejection
                                   (PTRS)
     "uniform"     (lower, upper)  lower <= upper; lower + (upper-lower) U
     "erlang"      (order, mean)   integer order >= 1, mean >= 0; gamma(order,
                                   mean/order)
     "weibull"     (shape, scale)  shape > 0, scale >= 0; by inversion
     "uniform_int" (lower, upper)  integer bounds, lower <= upper, inclusive
     "bernoulli"   (p)             0 <= p <= 1; 1 when U < p
     "geometric"   (p)             0 < p <= 1; failures before the first
                                   success, by inversion
     "lognormal"   (mean, var)     mean > 0, var >= 0: the lognormal's own
     "gamma"       (shape, scale)  shape > 0, scale >= 0; squeeze-and-reject
                                   on a cubed normal (shape < 1: boosted)
     "triangular"  (lower, upper)  lower <= upper; mode at the middle (the
                                   mean of two uniforms)
   prim_dist_outcome() of anything not loaded gives 0.0 with a kernel notice. */
CPCHSIM_KERNEL_API PrimDistribution* prim_dist_load(const char* name, double first, double second);
CPCHSIM_KERNEL_API double prim_dist_outcome(PrimDistribution* dist);
CPCHSIM_KERNEL_API void prim_dist_unload(PrimDistribution* dist);
/* limit * U with U uniform in [0, 1) from the current engine. */
CPCHSIM_KERNEL_API double prim_dist_uniform(double limit);

CPCHSIM_KERNEL_API void sim_trace_section(const char* text);
/* Lines up to a terminating NULL. */
CPCHSIM_KERNEL_API void sim_trace_print(const char* line, ...);
CPCHSIM_KERNEL_API int sim_ev_trace_inhibited(void);
CPCHSIM_KERNEL_API void sim_obj_aapb_pr_state_update(const char* state, int forced, int entering);
CPCHSIM_KERNEL_API void sim_pro_err_transit(const char* state, int count);
/* Ends the current invocation and the run with an error status; does not return
   into the model. */
CPCHSIM_KERNEL_API void sim_pro_err_livelock(void);

/* Set by the kernel before each invocation. */
CPCHSIM_KERNEL_API extern void* SimI_Mod_State_Ptr;
CPCHSIM_KERNEL_API extern int SimE_Debug;
CPCHSIM_KERNEL_API extern int SimI_Debug_Global_Trace;
CPCHSIM_KERNEL_API extern int SimI_Event_Mod_Trace;
CPCHSIM_KERNEL_API extern int SimI_Debug_Pro_Trace;
CPCHSIM_KERNEL_API extern int SimI_Fsm_Transit_Counter;
CPCHSIM_KERNEL_API extern int SimS_Anim_Active;

/* ---- Process-model entry points --------------------------------------- */

/* Model NAME exports NAME, NAME_init, NAME_diag, NAME_terminate, NAME_svar. */
typedef void (*PrimModelProc)(void);
/* Returns -1 when the block is ready, 0 on failure. */
typedef int (*PrimModelInitProc)(void** gen_state_pptr);
typedef void (*PrimModelDiagProc)(void);
typedef void (*PrimModelTerminateProc)(void);
typedef void (*PrimModelSvarProc)(void* gen_ptr, const char* var_name, void** var_p_ptr);

/* ---- Support: lists, memory, texts, files ----------------------------- */

CPCHSIM_KERNEL_API PrgList* prg_list_create(void);
CPCHSIM_KERNEL_API PrgList* prim_prg_list_create(void);
CPCHSIM_KERNEL_API int prg_list_size(const PrgList* list);
CPCHSIM_KERNEL_API int prim_prg_list_size(const PrgList* list);
CPCHSIM_KERNEL_API void* prg_list_access(const PrgList* list, int position);
CPCHSIM_KERNEL_API void* prim_prg_list_access(const PrgList* list, int position);
CPCHSIM_KERNEL_API void prg_list_insert(PrgList* list, void* element, int position);
CPCHSIM_KERNEL_API void* prg_list_remove(PrgList* list, int position);
CPCHSIM_KERNEL_API void* prim_prg_list_remove(PrgList* list, int position);
CPCHSIM_KERNEL_API void prg_list_sort(PrgList* list, PrgListCompareProc compare);
/* prg_list_sort() for a comparison that orders a against b as key(a) against
   key(b): 0 when equal, 1 when greater, else -1. The same order and the same
   places; the list may keep the keys of its elements while they are listed
   and unchanged, which saves reading them again. */
CPCHSIM_KERNEL_API void prg_list_sort_keyed(PrgList* list, PrgListCompareProc compare, PrgListKeyProc key);
CPCHSIM_KERNEL_API void prim_prg_list_insert_sorted(PrgList* list, void* element, PrgListCompareProc compare);
/* The first element comparing equal to key, or NULL; the index outputs, when
   given, receive its index (or -1). */
CPCHSIM_KERNEL_API void* prim_prg_list_elem_find(const PrgList* list, PrgListCompareProc compare,
                                                 const void* key, int* low_index, int* high_index);
/* Releases every element (each by its kind) and empties the list; the list
   itself is released by prg_mem_free(). */
CPCHSIM_KERNEL_API void prg_list_free(PrgList* list);
CPCHSIM_KERNEL_API void prim_prg_list_free(PrgList* list);

CPCHSIM_KERNEL_API void prg_mem_free(void* block);
/* Uncleared memory; NULL for a negative size. */
CPCHSIM_KERNEL_API void* prim_prg_mem_alloc(int bytes);
CPCHSIM_KERNEL_API void prim_prg_mem_free(void* block);

/* Tokens of text split at any of the separators; runs of separators yield no
   empty token and the text is not changed. */
CPCHSIM_KERNEL_API PrgList* prg_str_decomp(const char* text, const char* separators);
/* The text-file type of distribution files: its names are the kernel's
   distributions. */
#define PRG_TFILE_TYPE_DISTRIBUTION 15
/* Names of the text files of a type; PRG_TFILE_TYPE_DISTRIBUTION gives the
   kernel's distributions (the names prim_dist_load() knows, in the order of
   its list); any other type an empty list. */
CPCHSIM_KERNEL_API PrgList* prg_tfile_name_list_get(int type);
/* One text entry per line of a file found by name in the run's data
   directories; NULL when not found or unreadable. */
CPCHSIM_KERNEL_API PrgList* prim_prg_gdf_read(const char* file_name);

/* Diagnostic lines up to a terminating NULL; the run goes on. */
CPCHSIM_KERNEL_API void prim_prg_odb_print_major(const char* line, ...);
CPCHSIM_KERNEL_API void prim_prg_odb_print_minor(const char* line, ...);

/* ---- System services: categorised memory, errors, call stack ---------- */

typedef struct VosCatmemCategory* VosCatmemHandle;
typedef void (*VosProcedure)(void);

/* Fills *handle and returns 0; -1 on failure (a NULL name or handle address,
   a negative size, a name already registered with another size), leaving
   *handle as it was. */
CPCHSIM_KERNEL_API int Vos_Catmem_Register(const char* name, int size, VosProcedure procedure,
                                           VosCatmemHandle* handle);
/* count blocks of the category's size, cleared to zero; NULL on failure (a NULL or
   unknown handle, a count below 1, no memory). */
CPCHSIM_KERNEL_API void* Vos_Catmem_Alloc(VosCatmemHandle handle, int count);
CPCHSIM_KERNEL_API void Vos_Catmem_Dealloc(void* block);
/* Passed to Vos_Catmem_Register; does nothing. */
CPCHSIM_KERNEL_API void Vos_Vnop(void);

typedef struct FstackTag {
    const char* name;
    uint32_t call_count;
} FstackTag;

typedef struct FstackRecord {
    FstackTag* tag;
    uint32_t call_number;
    uint32_t line;
    uint32_t depth;
} FstackRecord;

#define FSTACK_SLOT_COUNT 1024

typedef struct FstackArea {
    uint32_t depth;
    FstackRecord* slots[FSTACK_SLOT_COUNT];
    FstackRecord records[FSTACK_SLOT_COUNT];
} FstackArea;

/* The error reports go to the run's messages (kind StackError) with the
   package, message, details, record depth and the names of the records on
   the function-call stack, outermost first. The texts of the Vos*_String
   variables are this kernel's own. */
CPCHSIM_KERNEL_API void Vos_Error_Print(int severity, const char* package, const char* message,
                                        const char* detail1, const char* detail2);
CPCHSIM_KERNEL_API void Vos_Error_Print_Fstack_Size(int severity, const char* package, const char* message,
                                                    const char* function_name, int flags,
                                                    uint32_t record_depth, FstackRecord* const* slots);
/* Writes the results gathered so far and ends the program with a non-zero
   status (the host may take over the ending; see <cpchsim/host.hpp>). */
CPCHSIM_KERNEL_API void Vos_End_Program(void);

/* Ready before main: VosS_Mt_Multiple_Threads is 0, the single area is
   *VosS_Single_Thread_Local_Data_Ptr, and the key's value on the thread that
   loaded the kernel is that same area (other threads: NULL). */
CPCHSIM_KERNEL_API extern int VosS_Mt_Multiple_Threads;
CPCHSIM_KERNEL_API extern pthread_key_t VosS_Thread_Data_Key;
CPCHSIM_KERNEL_API extern FstackArea* VosS_Single_Thread_Local_Data_Ptr;
CPCHSIM_KERNEL_API extern const char* VosI_Package_String;
CPCHSIM_KERNEL_API extern const char* VosS_Fstack_Std_Err_String;
CPCHSIM_KERNEL_API extern const char* VosS_Fstack_Abnml_Err_String;

/* Release marker: a module keeps its address to show which kernel it needs. */
CPCHSIM_KERNEL_API extern int This_File_Was_Compiled_With_Kernel_Release_80A;

#ifdef __cplusplus
}
#endif

#endif /* CPCHSIM_KERNEL_H */

/*
 * list.h -- the intrusive list.
 *
 * A record that can stand in a list embeds a VLISTLINK.  A link holds the
 * address of the previous record's link and the address of the next
 * record; the last record's next is the list's terminator link, marked by
 * its low bit, so the ring closes on the list object itself.  Because the
 * previous link points at this record, a link can take itself out of its
 * list without knowing the list.  The list never owns its records.
 */
#ifndef VELLUM_COMMON_LIST_H
#define VELLUM_COMMON_LIST_H

#include <stddef.h>
#include <stdint.h>

typedef struct VLISTLINK {
    struct VLISTLINK *prev; /* previous record's link, or the terminator */
    void *next;             /* next record, or the terminator | 1 */
} VLISTLINK;

typedef struct VLIST {
    VLISTLINK terminator;   /* prev: last link; next: first record */
    size_t linkOffset;      /* where the link sits in each record */
} VLIST;

/* Initialiser for an empty list of records of `type` linked through
 * `member`. */
#define VLIST_INIT(list, type, member) \
    { { &(list).terminator, (void *)((uintptr_t)&(list).terminator | 1) }, offsetof(type, member) }

/*
 * Every record given to these calls has its link at the list's offset, and
 * a record that is in no list has a zeroed link (as a zero-filled record
 * does).  The calls neither allocate nor fail, set no last error and take
 * no lock: callers guard a list that several threads share.
 */

/* Makes `list` empty, its records' links at `linkOffset`. */
void VListInit(VLIST *list, size_t linkOffset);

/* Nonzero when the list holds no record. */
int VListIsEmpty(const VLIST *list);

/* Puts `record` at the head or the tail of the list; a record that stands
 * in a list (this one or another) is taken out of it first. */
void VListInsertHead(VLIST *list, void *record);
void VListInsertTail(VLIST *list, void *record);

/* Puts `record` right before `before` or after `after`, which stands in
 * this list;
 * a record that stands in a list is taken out of it first, and a record
 * given as its own neighbour stays where it is. */
void VListInsertBefore(VLIST *list, void *record, void *before);
void VListInsertAfter(VLIST *list, void *record, void *after);

/* Takes the record of this link out of whatever list holds it; a link in
 * no list is left as it is. */
void VListUnlink(VLISTLINK *link);

/* Takes every record out, freeing none. */
void VListClear(VLIST *list);

/* The first record, or the one after `record` (which stands in the list);
 * NULL at the end. */
void *VListFirst(const VLIST *list);
void *VListNext(const VLIST *list, const void *record);

/* The link inside `record`. */
static inline VLISTLINK *VListLinkOf(const VLIST *list, const void *record)
{
    return (VLISTLINK *)((char *)record + list->linkOffset);
}

/* Nonzero while the link stands in a list. */
static inline int VListIsLinked(const VLISTLINK *link)
{
    return link->prev != NULL;
}

#endif /* VELLUM_COMMON_LIST_H */

/*
 * list.cpp -- the intrusive list's operations.
 */
#include "vellum/common/list.h"

// Keeps records in a ring through links embedded in them, with the list's terminator link closing
// the ring at both ends. The four insert functions each choose the link to stand behind and leave
// the splicing to InsertBehind, which goes through VListUnlink first. Records need even addresses,
// since bit 0 of a next value marks the terminator.
static inline int IsTerminator(const void *next)
{
    return ((uintptr_t)next & 1) != 0;
}

static inline VLISTLINK *TerminatorOf(const void *next)
{
    return (VLISTLINK *)((uintptr_t)next & ~(uintptr_t)1);
}

/* The link that follows `link`, with `offset` the link's place in records. */
static inline VLISTLINK *NextLink(const VLISTLINK *link, size_t offset)
{
    if (IsTerminator(link->next))
        return TerminatorOf(link->next);
    return (VLISTLINK *)((char *)link->next + offset);
}

void VListInit(VLIST *list, size_t linkOffset)
{
    list->terminator.prev = &list->terminator;
    // In an empty list the terminator is its own neighbour on both sides, so the first insertion
    // needs no special case.
    list->terminator.next = (void *)((uintptr_t)&list->terminator | 1);
    list->linkOffset = linkOffset;
}

int VListIsEmpty(const VLIST *list)
{
    return IsTerminator(list->terminator.next);
}

static void InsertBehind(VLIST *list, void *record, VLISTLINK *prevLink)
{
    VLISTLINK *link = VListLinkOf(list, record);
    // This reads link->prev, so a record's link must be zeroed before its first insertion.
    VListUnlink(link);
    // Looked up after the unlink, which changes prevLink->next if the record stood right behind
    // prevLink.
    VLISTLINK *nextLink = NextLink(prevLink, list->linkOffset);
    link->prev = prevLink;
    link->next = prevLink->next;
    nextLink->prev = link;
    prevLink->next = record;
}

void VListInsertHead(VLIST *list, void *record)
{
    InsertBehind(list, record, &list->terminator);
}

void VListInsertTail(VLIST *list, void *record)
{
    InsertBehind(list, record, list->terminator.prev);
}

void VListInsertBefore(VLIST *list, void *record, void *before)
{
    if (record == before)
        return;
    /* Out first: when the record stands right before `before`, the link
     * that precedes `before` is the record's own until then. */
    VListUnlink(VListLinkOf(list, record));
    InsertBehind(list, record, VListLinkOf(list, before)->prev);
}

void VListInsertAfter(VLIST *list, void *record, void *after)
{
    // Without this test the unlink would clear the very link that serves as the insertion point.
    if (record == after)
        return;
    InsertBehind(list, record, VListLinkOf(list, after));
}

void VListUnlink(VLISTLINK *link)
{
    VLISTLINK *prevLink = link->prev;
    if (!prevLink)
        return;
    /* The previous link points at this link's record, which tells where
     * links sit in the records of this list. */
    size_t offset = (size_t)((char *)link - (char *)prevLink->next);
    // With a record at 0x1000 and its link at 0x1008 the offset is 8, so a next record at 0x2000
    // has its link at 0x2008. For the last record the offset goes unused.
    VLISTLINK *nextLink = NextLink(link, offset);
    nextLink->prev = prevLink;
    prevLink->next = link->next;
    // A NULL prev means "in no list" and turns a second unlink into a no-op.
    link->prev = NULL;
    link->next = NULL;
}

void VListClear(VLIST *list)
{
    void *record;
    while ((record = VListFirst(list)) != NULL)
        VListUnlink(VListLinkOf(list, record));
}

void *VListFirst(const VLIST *list)
{
    void *next = list->terminator.next;
    return IsTerminator(next) ? NULL : next;
}

void *VListNext(const VLIST *list, const void *record)
{
    void *next = VListLinkOf(list, record)->next;
    return IsTerminator(next) ? NULL : next;
}

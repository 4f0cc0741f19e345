#include "libcommon/list.h"

// Bottom-up merge sort on the nodes: merge neighbouring runs of 1, 2, 4, ...
void list_sort(struct list *head, int (*compare)(const void *, const void *), ptrdiff_t offset)
{
    if (list_isempty(head) || head->_next->_next == head)
        return;

    auto elem = [offset](struct list *n) { return (const void *)((char *)n + offset); };

    for (size_t run = 1;; run *= 2) {
        struct list *a = head->_next;
        size_t merges = 0;
        while (a != head) {
            merges++;
            // Find the second run b, run entries after a.
            struct list *b = a;
            size_t alen = 0;
            while (alen < run && b != head) {
                b = b->_next;
                alen++;
            }
            size_t blen = run;
            // Merge: move b's element in front of a's while compare(a, b) >= 0.
            while (alen > 0 && blen > 0 && b != head) {
                if (compare(elem(a), elem(b)) >= 0) {
                    struct list *next = b->_next;
                    list_unlink(b);
                    list_insert_before(a, b);
                    b = next;
                    blen--;
                } else {
                    a = a->_next;
                    alen--;
                }
            }
            // Skip the rest of the b run; the next pair starts after it.
            while (blen > 0 && b != head) {
                b = b->_next;
                blen--;
            }
            a = b;
        }
        if (merges <= 1)
            break;
    }
}

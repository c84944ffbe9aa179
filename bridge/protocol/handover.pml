/*
 * A model of the sleep-and-wake hand-over of the 64-bit bridge (handover.h)
 * under x86's memory model, total store order, for Spin.
 *
 * What is modelled
 *   One slot, its client thread and the helper's thread serving it, for
 *   ROUNDS requests. The client makes each call as Exchange in link.cpp
 *   does: it writes the request, publishes a new request number, then waits
 *   in Await for the reply number. The helper serves as ServeSlot in
 *   host.cpp does: it waits for the request number, reads the request,
 *   writes the reply's status and publishes the reply number.
 *
 * The memory model
 *   Every thread has a store buffer (first in, first out). A plain store (a
 *   mov: what release and relaxed stores compile to) joins the end of its
 *   own buffer; a drainer, one per thread, writes the buffer's oldest entry
 *   to memory whenever it likes, so a store becomes visible to the other
 *   thread at any later time, in order. A load reads the newest entry for its
 *   word in its own buffer, else memory (acquire and sequentially consistent
 *   loads are both plain movs). A sequentially consistent store (an xchg, or
 *   a mov and an mfence) first waits until its buffer has drained, then
 *   writes memory. Those are all of x86's reorderings: a later load may pass
 *   an earlier store of the same thread, nothing else.
 *
 * The events
 *   The two auto-reset events: SetEvent sets one, a wait blocks until it is
 *   set and clears it. Neither is taken as a fence, which asks less of the
 *   system than it gives. The peer's process handle in the wait, which ends
 *   it when the peer dies, is left out: a wake-up that is lost waits for ever.
 *
 * Mapping to handover.h
 *   publish()       Publish: the number store, then the look at the peer's
 *                   flag and SetEvent if it is set.
 *   await_change()  Await: the spin (any number of looks at the
 *                   number, as the time bound is not modelled), then the
 *                   loop that says it sleeps, looks again, waits, clears
 *                   the flag (a relaxed store) and looks once more.
 *   PUBLISH_STORE   the number store in Publish: sequentially consistent,
 *                   or with -DWEAK_PUBLISH a plain release store.
 *   SLEEPS_STORE    the flag store (sleeps) in Await: sequentially
 *                   consistent, or with -DWEAK_SLEEPS a plain release store.
 *
 * What is checked
 *   Every run ends with both threads done: a state in which a thread waits
 *   on its event while no thread can make a step is an invalid end state
 *   (the drainers may stop only with their buffers empty), which is what a
 *   lost wake-up comes to: the sleeper never wakes, and the other thread
 *   then waits for its answer or has served its last request. Assertions check that every request and
 *   reply arrives whole. As the code has it, Spin finds no error; either
 *   weakening gives an invalid end state (the store-buffer reordering of
 *   Dekker's handshake: each thread's store still in its buffer while it
 *   reads the other's word from memory).
 *
 *   tests/checks/handover_model.sh runs the three; by hand:
 *     spin -a [-DWEAK_PUBLISH | -DWEAK_SLEEPS] handover.pml
 *     gcc -O2 -DSAFETY -o pan pan.c && ./pan
 *   and spin -t -p handover.pml replays the run that leads to an error.
 */

#ifndef ROUNDS
#define ROUNDS 4
#endif
#define BUFFER 4        /* entries of a store buffer; a full one stalls its thread */

/* The words of a slot, as memory addresses. */
#define REQUEST_NUMBER 0
#define REPLY_NUMBER   1
#define HOST_SLEEPS    2
#define CLIENT_SLEEPS  3
#define OP             4   /* the request: here, the number it goes with */
#define STATUS         5   /* the reply: here, the number it answers */
#define WORDS          6

/* The threads, each with its store buffer. */
#define CLIENT 0
#define HOST   1

byte memory[WORDS];

typedef StoreBuffer {
    byte address[BUFFER];
    byte value[BUFFER];
    byte length
};
StoreBuffer buffer[2];

bool requestEvent;   /* the helper waits on it */
bool replyEvent;     /* the client waits on it */

/* A plain store: into the thread's buffer (waiting while it is full). */
inline store_plain(me, a, v) {
    atomic {
        buffer[me].length < BUFFER ->
        buffer[me].address[buffer[me].length] = a;
        buffer[me].value[buffer[me].length] = v;
        buffer[me].length++
    }
}

/* A sequentially consistent store: the buffer drains first. */
inline store_seq_cst(me, a, v) {
    atomic { buffer[me].length == 0 -> memory[a] = v }
}

/* A load: the newest store to the word still in the own buffer, else memory. */
inline load(me, a, result) {
    d_step {
        i = buffer[me].length;
        result = memory[a];
        do
        :: i > 0 ->
            i--;
            if
            :: buffer[me].address[i] == a -> result = buffer[me].value[i]; break
            :: else -> skip
            fi
        :: else -> break
        od;
        i = 0
    }
}

#ifdef WEAK_PUBLISH
#define PUBLISH_STORE store_plain
#else
#define PUBLISH_STORE store_seq_cst
#endif
#ifdef WEAK_SLEEPS
#define SLEEPS_STORE store_plain
#else
#define SLEEPS_STORE store_seq_cst
#endif

/* Publish: stores the number, then wakes the peer if it said it blocks. */
inline publish(me, word, v, peerFlag, ev) {
    PUBLISH_STORE(me, word, v);
    load(me, peerFlag, seen);
    if
    :: seen != 0 -> ev = true   /* SetEvent */
    :: else -> skip
    fi
}

/* Await: returns once the number no longer holds old. */
inline await_change(me, word, old, flag, ev) {
    changed = false;
    /* Spinning, for as long as the time bound would let it. */
    do
    :: load(me, word, seen);
        if
        :: seen != old -> changed = true; break
        :: else ->
            if
            :: skip          /* one more look */
            :: break         /* the spin time is up */
            fi
        fi
    od;
    /* Blocking. */
    do
    :: changed -> break
    :: else ->
        SLEEPS_STORE(me, flag, 1);
        load(me, word, seen);
        if
        :: seen != old ->
            store_plain(me, flag, 0);
            changed = true
        :: else ->
            atomic { ev -> ev = false };   /* WaitForMultipleObjects */
            store_plain(me, flag, 0);
            load(me, word, seen);
            if
            :: seen != old -> changed = true
            :: else -> skip   /* woken by a SetEvent of an earlier round */
            fi
        fi
    od
}

/* Exchange in link.cpp, once per round. */
active proctype Client() {
    byte i, seen, number, answer;
    bool changed;
    do
    :: number < ROUNDS ->
        load(CLIENT, REQUEST_NUMBER, number);
        number++;
        store_plain(CLIENT, OP, number);   /* the request */
        publish(CLIENT, REQUEST_NUMBER, number, HOST_SLEEPS, requestEvent);
        await_change(CLIENT, REPLY_NUMBER, number - 1, CLIENT_SLEEPS, replyEvent);
        load(CLIENT, REPLY_NUMBER, answer);
        assert(answer == number);
        load(CLIENT, STATUS, answer);      /* the reply */
        assert(answer == number)
    :: else -> break
    od
}

/* ServeSlot in host.cpp, for as many requests as the client makes. */
active proctype Host() {
    byte i, seen, served, request, rounds;
    bool changed;
    load(HOST, REPLY_NUMBER, served);
    do
    :: rounds < ROUNDS ->
        await_change(HOST, REQUEST_NUMBER, served, HOST_SLEEPS, requestEvent);
        load(HOST, REQUEST_NUMBER, served);
        assert(served == rounds + 1);
        load(HOST, OP, request);            /* the request */
        assert(request == served);
        store_plain(HOST, STATUS, served);  /* the reply */
        publish(HOST, REPLY_NUMBER, served, CLIENT_SLEEPS, replyEvent);
        rounds++
    :: else -> break
    od
}

/* Writes a thread's oldest buffered store to memory, at any time. */
proctype Drain(byte me) {
    byte k;
end:
    do
    :: d_step {
        buffer[me].length > 0 ->
        memory[buffer[me].address[0]] = buffer[me].value[0];
        k = 1;
        do
        :: k < buffer[me].length ->
            buffer[me].address[k - 1] = buffer[me].address[k];
            buffer[me].value[k - 1] = buffer[me].value[k];
            k++
        :: else -> break
        od;
        buffer[me].length--;
        buffer[me].address[buffer[me].length] = 0;
        buffer[me].value[buffer[me].length] = 0;
        k = 0
    }
    od
}

init {
    atomic { run Drain(CLIENT); run Drain(HOST) }
}

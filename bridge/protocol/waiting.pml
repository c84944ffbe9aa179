/*
 * A model of the 64-bit client's waiting for a call slot (slots.h and
 * slots.cpp) under x86's memory model, for Spin.
 *
 * What is modelled
 *   One slot and three threads. O holds the slot and calls ROUNDS times,
 *   taking it back each time with the fast path's compare-and-swap and
 *   giving it back with ReleaseSlot; once its slot has gone to another it
 *   stops. W and K each find the slot in a call, wait for it in a cell of
 *   their own as AcquireSlotSlowly does, make one call and give it back the
 *   same way. K may stop for good at any step, as a thread ended by
 *   TerminateThread does: whatever it holds, a slot, a cell, an offer, it
 *   holds for ever, and the others find it ended when they ask.
 *
 * The memory model
 *   Every step of W and K is a locked instruction or a sequentially
 *   consistent store, as they are in the code. O's store in ReleaseSlot is
 *   RELEASE_STORE: sequentially consistent (an xchg: O's store buffer drains
 *   first), or with -DWEAK_RELEASE a plain store that waits in O's store
 *   buffer while O's next loads go on (the buffer holds one store here,
 *   written to memory by a drainer at any later time; O's own loads see it,
 *   O's locked instructions wait for it).
 *
 * The waking
 *   A waiter sleeps on its event; it also wakes by its timeout, but only once
 *   K has ended: with every thread alive a wake-up must never be needed from
 *   the timeout, and with K ended the timeout's look for ended threads must
 *   free what K held. -DNO_RECHECK leaves out ReleaseSlot's second look at
 *   the waiters' number after its store.
 *
 * What is checked
 *   Every run ends with O and W done (K done or ended): a waiter that sleeps
 *   while no thread will wake it is an invalid end state. As the code has it
 *   Spin finds none; with the weakened store or without the re-check it
 *   finds the lost wake-up.
 *
 *   tests/checks/handover_model.sh runs these with the hand-over's model;
 *   by hand: spin -a [-DWEAK_RELEASE | -DNO_RECHECK] waiting.pml
 *            gcc -O2 -DSAFETY -o pan pan.c && ./pan
 */

#ifndef ROUNDS
#define ROUNDS 2
#endif

/* The slot's states. */
#define FREE   0
#define IDLE_O 1
#define BUSY_O 2
#define BUSY_W 3
#define BUSY_K 4
#define IDLE_W 5
#define IDLE_K 6
#define TO_W   7
#define TO_K   8

/* A cell's offer. */
#define NONE   0
#define OFFERED 1
#define CLOSED 2

byte state = IDLE_O;
byte generation;           /* g_waitGeneration, small here */
bool wClaim, kClaim;       /* the cells' claims */
byte wOffer = CLOSED, kOffer = CLOSED;
bool wEvent, kEvent;
bool kEnded;

/* O's store buffer, of one store to the slot's state. */
bool oBuffered;
byte oValue;

#define BUSY(s) ((s) == BUSY_O || (s) == BUSY_W || (s) == BUSY_K)

/* O's look at the state: its own buffered store first. */
#define O_STATE (oBuffered -> oValue : state)

#ifdef WEAK_RELEASE
#define O_RELEASE_STORE(v) atomic { !oBuffered -> oBuffered = true; oValue = v }
#else
#define O_RELEASE_STORE(v) atomic { !oBuffered -> state = v }
#endif

/* HandOn: the slot is in the call of `me` (busy): to the oldest waiter that
 * has no offer, or back to the caller (idle), looking again when a waiter
 * came meanwhile. K's cell is taken back when K has ended. */
inline hand_on(IDLE, BUSY) {
    do
    :: seen = generation;
       if
       :: atomic { wClaim && wOffer == NONE -> wOffer = OFFERED };
          wEvent = true; state = TO_W; break
       :: atomic { kClaim && !kEnded && kOffer == NONE -> kOffer = OFFERED };
          kEvent = true; state = TO_K; break
       :: atomic { kClaim && kEnded -> kOffer = CLOSED; kClaim = false }
       :: else ->
          atomic {
              if
              :: seen != 0 && !wClaim && !kClaim && generation == seen -> generation = 0; seen = 0
              :: else -> skip
              fi
          };
          state = IDLE;
          if
          :: generation == seen -> break
          :: else ->
             if
             :: atomic { state == IDLE -> state = BUSY }
             :: else -> break
             fi
          fi
       fi
    od
}

/* ReleaseSlot of a waiter (seq_cst as in the code). */
inline release(IDLE, BUSY) {
    if
    :: generation == 0 ->
       state = IDLE;
#ifndef NO_RECHECK
       if
       :: generation != 0 ->
          if
          :: atomic { state == IDLE -> state = BUSY }; hand_on(IDLE, BUSY)
          :: else -> skip
          fi
       :: else -> skip
       fi
#endif
    :: else -> hand_on(IDLE, BUSY)
    fi
}

/* AcquireSlotSlowly of a waiter: a look at the slot, then a cell, one more
 * look, then waiting; an offer is taken once the releaser has handed the
 * slot over (or ended before it could). */
inline acquire(me_claim, me_offer, me_event, BUSY, IDLE_OTHER, TO_ME) {
    joined = false;
    do
    :: /* the offer */
       me_offer == OFFERED ->
       if
       :: atomic { state == TO_ME -> state = BUSY }; break
       :: atomic { state == BUSY_K && kEnded -> state = BUSY }; break
       :: atomic { !BUSY(state) && state != TO_ME -> me_offer = NONE }
       fi
    :: else ->
       if
       :: atomic { (state == FREE || state == IDLE_O || state == IDLE_OTHER) -> state = BUSY }; break
       :: atomic { ended && (state == BUSY_K && kEnded || state == TO_K && (kOffer != OFFERED || !kClaim)) ->
                   state = BUSY }; break
       :: else ->
          if
          :: !joined ->
             atomic { me_claim = true; me_offer = NONE };
             atomic { generation < 7 -> generation++ };
             joined = true
          :: else ->
             if
             :: atomic { me_event -> me_event = false }; ended = false
             :: atomic { kEnded -> ended = true };   /* the timeout, once K ended */
                if
                :: atomic { kClaim && kEnded -> kOffer = CLOSED; kClaim = false }
                :: else -> skip
                fi;
                atomic {
                    if
                    :: state == TO_K && (kOffer != OFFERED || !kClaim) -> state = FREE
                    :: else -> skip
                    fi
                }
             fi
          fi
       fi
    od;
    if
    :: joined -> atomic { me_offer = CLOSED; me_claim = false }
    :: else -> skip
    fi
}

active proctype O() {
    byte n, seen;
    do
    :: n < ROUNDS ->
       if
       :: atomic { !oBuffered && state == IDLE_O -> state = BUSY_O }
       :: else -> break   /* the slot went to another */
       fi;
       n++;
       /* ReleaseSlot */
       if
       :: generation == 0 ->
          O_RELEASE_STORE(IDLE_O);
#ifndef NO_RECHECK
          if
          :: generation != 0 ->
             if
             :: atomic { !oBuffered && state == IDLE_O -> state = BUSY_O }; hand_on(IDLE_O, BUSY_O)
             :: else -> skip
             fi
          :: else -> skip
          fi
#endif
       :: else -> atomic { !oBuffered -> skip }; hand_on(IDLE_O, BUSY_O)
       fi
    :: else -> break
    od
}

active proctype W() {
    byte seen;
    bool joined, ended;
    acquire(wClaim, wOffer, wEvent, BUSY_W, IDLE_K, TO_W);
    release(IDLE_W, BUSY_W)
}

active proctype K() {
    byte seen;
    bool joined, ended;
    {
        acquire(kClaim, kOffer, kEvent, BUSY_K, IDLE_W, TO_K);
        release(IDLE_K, BUSY_K)
    } unless { kEnded }
}

/* Ends K at any of its steps, or never. */
active proctype Killer() {
    if
    :: kEnded = true
    :: skip
    fi
}

/* Writes O's buffered store to memory, at any time. */
active proctype Drain() {
end:
    do
    :: atomic { oBuffered -> state = oValue; oBuffered = false }
    od
}

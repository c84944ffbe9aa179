/*
 * A model of the helper's Uninit against its access operations (Serve in
 * host.cpp) under x86's memory model, for Spin.
 *
 * What is modelled
 *   One slot's thread serving an access operation and the lifecycle slot's
 *   thread running Uninit. The access operation says it is inside
 *   (executing = 1), looks at the closing flag and, unless it is set, calls
 *   the provider; then it says it is out (a plain store). Uninit sets the
 *   closing flag, waits until no operation is inside, and unloads the
 *   provider.
 *
 * The memory model
 *   Each thread has a store buffer (first in, first out), drained at any
 *   time; a plain store joins it, a sequentially consistent one waits until
 *   it has drained. EXECUTING_STORE is the access operation's store of 1:
 *   sequentially consistent, or with -DWEAK_EXECUTING a plain store;
 *   CLOSING_STORE is Uninit's store of the flag, with -DWEAK_CLOSING plain.
 *
 * What is checked
 *   That the provider is never unloaded while an operation is inside it (an
 *   assertion). As the code has it Spin finds no error; either weakened
 *   store lets the operation's store wait in its buffer while Uninit reads
 *   the old value, and the assertion fails.
 */

#define EXECUTING 0
#define CLOSING   1

byte memory[2];
bool inside, unloaded;

typedef Buffer { byte address[2]; byte value[2]; byte length };
Buffer buffer[2];
#define SERVER 0
#define UNINIT 1

inline store_plain(me, a, v) {
    atomic {
        buffer[me].length < 2 ->
        buffer[me].address[buffer[me].length] = a;
        buffer[me].value[buffer[me].length] = v;
        buffer[me].length++
    }
}
inline store_seq_cst(me, a, v) { atomic { buffer[me].length == 0 -> memory[a] = v } }
inline load(me, a, result) {
    d_step {
        result = memory[a];
        if
        :: buffer[me].length > 1 && buffer[me].address[1] == a -> result = buffer[me].value[1]
        :: buffer[me].length > 0 && buffer[me].address[0] == a &&
           !(buffer[me].length > 1 && buffer[me].address[1] == a) -> result = buffer[me].value[0]
        :: else -> skip
        fi
    }
}

#ifdef WEAK_EXECUTING
#define EXECUTING_STORE store_plain
#else
#define EXECUTING_STORE store_seq_cst
#endif
#ifdef WEAK_CLOSING
#define CLOSING_STORE store_plain
#else
#define CLOSING_STORE store_seq_cst
#endif

active proctype Server() {
    byte seen;
    EXECUTING_STORE(SERVER, EXECUTING, 1);
    load(SERVER, CLOSING, seen);
    if
    :: seen == 0 ->
       inside = true;
       assert(!unloaded);
       inside = false
    :: else -> skip
    fi;
    store_plain(SERVER, EXECUTING, 0)
}

active proctype Uninit() {
    byte seen;
    CLOSING_STORE(UNINIT, CLOSING, 1);
    do
    :: load(UNINIT, EXECUTING, seen);
       if
       :: seen == 0 -> break
       :: else -> skip
       fi
    od;
    unloaded = true;
    assert(!inside)
}

proctype Drain(byte me) {
end:
    do
    :: d_step {
        buffer[me].length > 0 ->
        memory[buffer[me].address[0]] = buffer[me].value[0];
        buffer[me].address[0] = buffer[me].address[1];
        buffer[me].value[0] = buffer[me].value[1];
        buffer[me].address[1] = 0;
        buffer[me].value[1] = 0;
        buffer[me].length--
    }
    od
}

init {
    atomic { run Drain(SERVER); run Drain(UNINIT) }
}

// The script environment, evaluated once per context before the bundle. It evaluates to a
// function (global, native, NativeModules) that installs console, timers, event emitters,
// AppRegistry and UIManager on the global object and returns the hooks the native side
// calls. `native` holds the host functions; the build embeds this file in the runtime.
(function (global, native, NativeModules) {
'use strict';

function typeName(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  return typeof value;
}

// console.log's form of a value: strings as they are, everything else close to JSON.
function describe(value, nested, seen) {
  switch (typeof value) {
  case 'string': return nested ? JSON.stringify(value) : value;
  case 'number': case 'boolean': return String(value);
  case 'bigint': return String(value) + 'n';
  case 'undefined': return 'undefined';
  case 'symbol': return value.toString();
  case 'function': return value.name ? '[Function ' + value.name + ']' : '[Function]';
  }
  if (value === null) return 'null';
  try {
    if (value instanceof Error) return value.name + ': ' + value.message;
    if (value instanceof Date) {
      const text = isNaN(value.getTime()) ? 'Invalid Date' : value.toISOString();
      return nested ? JSON.stringify(text) : text;
    }
    if (seen.indexOf(value) >= 0) return '[Circular]';
    if (seen.length >= 8) return Array.isArray(value) ? '[Array]' : '[Object]';
    seen.push(value);
    const parts = [];
    if (Array.isArray(value)) {
      for (let i = 0; i < value.length; i++) parts.push(describe(value[i], true, seen));
      seen.pop();
      return '[' + parts.join(',') + ']';
    }
    for (const key of Object.keys(value)) parts.push(JSON.stringify(key) + ':' + describe(value[key], true, seen));
    seen.pop();
    return '{' + parts.join(',') + '}';
  } catch (e) {
    return '[object]';
  }
}

function joined(args) {
  const parts = [];
  for (let i = 0; i < args.length; i++) parts.push(describe(args[i], false, []));
  return parts.join(' ');
}

global.console = {
  log() { native.log(0, joined(arguments)); },
  info() { native.log(0, joined(arguments)); },
  debug() { native.log(0, joined(arguments)); },
  warn() { native.log(1, joined(arguments)); },
  error() { native.log(2, joined(arguments)); },
};

// Listeners per event name; `onCountChange` hears every add and remove.
class Emitter {
  constructor(owner, onCountChange) {
    this.owner = owner;
    this.onCountChange = onCountChange;
    this.listeners = new Map();
  }
  add(event, fn) {
    if (typeof fn !== 'function')
      throw new TypeError(this.owner + '.addListener: the listener must be a function, got ' + typeName(fn));
    event = String(event);
    let list = this.listeners.get(event);
    if (!list) { list = []; this.listeners.set(event, list); }
    const entry = { fn, removed: false };
    list.push(entry);
    if (this.onCountChange) this.onCountChange(1);
    const emitter = this;
    return {
      remove() {
        if (entry.removed) return;
        entry.removed = true;
        const current = emitter.listeners.get(event);
        const at = current ? current.indexOf(entry) : -1;
        if (at >= 0) current.splice(at, 1);
        if (current && current.length === 0) emitter.listeners.delete(event);
        if (emitter.onCountChange) emitter.onCountChange(-1);
      },
    };
  }
  emit(event, body) {
    const list = this.listeners.get(event);
    if (!list) return;
    // A listener may add or remove listeners: go through the list as it was.
    for (const entry of list.length === 1 ? list : list.slice()) {
      if (entry.removed) continue;
      try {
        entry.fn(body);
      } catch (e) {
        native.reportError(e, this.owner + ' listener for "' + event + '"');
      }
    }
  }
}

const moduleEmitters = new Map();
for (const name of Object.keys(NativeModules)) {
  const module = NativeModules[name];
  const emitter = new Emitter('NativeModules.' + name, delta => native.listenerCountChanged(name, delta));
  moduleEmitters.set(name, emitter);
  if (!Object.prototype.hasOwnProperty.call(module, 'addListener')) {
    Object.defineProperty(module, 'addListener', {
      value: function addListener(event, fn) { return emitter.add(event, fn); },
    });
  }
}
// Plain objects: reading a member that is not there gives undefined, so scripts can probe
// for optional modules and methods; calling one fails with the engine's own TypeError.
global.NativeModules = NativeModules;

const deviceEmitter = new Emitter('DeviceEvents', null);
global.DeviceEvents = {
  addListener(event, fn) { return deviceEmitter.add(event, fn); },
};

const components = new Map();
global.AppRegistry = {
  registerComponent(name, run) {
    if (typeof run !== 'function')
      throw new TypeError('AppRegistry.registerComponent: run must be a function, got ' + typeName(run));
    components.set(String(name), run);
    return String(name);
  },
};

const timers = new Map();
let nextTimerId = 1;
function addTimer(caller, fn, delay, args, repeats) {
  if (typeof fn !== 'function')
    throw new TypeError(caller + ': the callback must be a function, got ' + typeName(fn));
  delay = Number(delay);
  if (!(delay > 0)) delay = 0;
  const id = nextTimerId++;
  timers.set(id, { fn, args, repeats });
  native.scheduleTimer(id, delay, repeats);
  return id;
}
function clearTimer(id) {
  id = Number(id);
  if (timers.delete(id)) native.cancelTimer(id);
}
global.setTimeout = function setTimeout(fn, delay, ...args) { return addTimer('setTimeout', fn, delay, args, false); };
global.setInterval = function setInterval(fn, delay, ...args) { return addTimer('setInterval', fn, delay, args, true); };
global.clearTimeout = function clearTimeout(id) { clearTimer(id); };
global.clearInterval = function clearInterval(id) { clearTimer(id); };

// Event handlers of views, by tag and property.
const viewHandlers = new Map();
function noteHandlers(tag, props) {
  if (props === null || typeof props !== 'object') return;
  for (const key of Object.keys(props)) {
    const value = props[key];
    if (typeof value === 'function') {
      let handlers = viewHandlers.get(tag);
      if (!handlers) { handlers = new Map(); viewHandlers.set(tag, handlers); }
      handlers.set(key, value);
    } else if (value === null || value === undefined) {
      const handlers = viewHandlers.get(tag);
      if (handlers) handlers.delete(key);
    }
  }
}
// The root a registered component is being run for, while its run function runs: whether
// it made a view or gave the root children tells a run that builds views from one that
// returns something to be rendered (a React component or element) and leaves the root blank.
let running = null;
global.UIManager = {
  createView(component, props) {
    const tag = native.createView(component, props);
    noteHandlers(tag, props);
    if (running) running.madeViews = true;
    return tag;
  },
  updateView(tag, props) {
    native.updateView(tag, props);
    noteHandlers(tag, props);
  },
  setChildren(parentTag, tags) {
    native.setChildren(parentTag, tags);
    if (running && parentTag === running.rootTag) running.madeViews = true;
  },
  removeView(tag) {
    for (const removed of native.removeView(tag)) viewHandlers.delete(removed);
  },
};

// Script sides of native replies by id, until native answers or lets go of them.
const replies = new Map();
// Errors made here for native rejections: their place and stack show only this file.
const nativeErrors = new WeakSet();

// The reason of an unhandled rejection as the log shows it: an error with its code, place
// and stack, anything else as console.log writes it.
function describeReason(reason) {
  try {
    if (!(reason instanceof Error)) return describe(reason, false, []);
    let text = reason.name + ': ' + reason.message;
    if (typeof reason.code === 'string' || typeof reason.code === 'number') text += ' (code ' + reason.code + ')';
    if (nativeErrors.has(reason)) return text;
    if (typeof reason.sourceURL === 'string' && typeof reason.line === 'number')
      text += ' (' + reason.sourceURL + ':' + reason.line + ')';
    if (typeof reason.stack === 'string' && reason.stack) text += '\n' + reason.stack;
    return text;
  } catch (e) {
    return '[object]';
  }
}

return {
  makePromise(id) {
    return new Promise((resolve, reject) => { replies.set(id, [resolve, reject]); });
  },
  storeCallback(id, fn) {
    replies.set(id, fn);
  },
  settle(id, ok, value) {
    const reply = replies.get(id);
    if (!reply) return;
    replies.delete(id);
    if (ok) {
      reply[0](value);
    } else if (value instanceof Error) {
      reply[1](value);
    } else {
      const error = new Error(value.message);
      error.code = value.code;
      error.domain = value.domain;
      error.userInfo = value.userInfo;
      nativeErrors.add(error);
      reply[1](error);
    }
  },
  invoke(id, args) {
    const fn = replies.get(id);
    if (!fn) return;
    replies.delete(id);
    fn.apply(undefined, args);
  },
  release(id) {
    replies.delete(id);
  },
  emit(module, event, body) {
    const emitter = moduleEmitters.get(module);
    if (emitter) emitter.emit(event, body);
  },
  emitDevice(event, body) {
    deviceEmitter.emit(event, body);
  },
  runApplication(name, rootTag, props) {
    const run = components.get(name);
    if (!run) {
      const known = Array.from(components.keys());
      native.log(2, 'AppRegistry: no component is registered as "' + name + '" (registered: '
        + (known.length ? known.join(', ') : 'none') + ')');
      return;
    }
    const root = { rootTag, madeViews: false };
    running = root;
    let result;
    try {
      result = run(rootTag, props);
    } finally {
      running = null;
    }
    // Undefined, a primitive or a promise may mean the views come later; a function or
    // another object is what a React bundle returns, which this runtime cannot render.
    if (root.madeViews || result === null || (typeof result !== 'function' && typeof result !== 'object')) return;
    try {
      if (typeof result.then === 'function') return;
    } catch (e) {
    }
    native.log(1, 'AppRegistry: "' + name + '" returned ' + (typeof result === 'function' ? 'a function' : 'an object')
      + ' and created no view; registerComponent expects run(rootTag, props) to build the views with UIManager'
      + ' (see docs/script-api.md)');
  },
  fireTimer(id) {
    const timer = timers.get(id);
    if (!timer) return;
    if (!timer.repeats) timers.delete(id);
    timer.fn.apply(undefined, timer.args);
  },
  // The engine calls this for a promise still without a handler once the turn's promise
  // jobs have run, so one handled later in the same turn is not reported.
  unhandledRejection(promise, reason) {
    native.log(2, 'Unhandled promise rejection: ' + describeReason(reason));
  },
  dispatchViewEvent(tag, property, body) {
    const handlers = viewHandlers.get(tag);
    const handler = handlers && handlers.get(property);
    if (handler) handler(body);
  },
};
})

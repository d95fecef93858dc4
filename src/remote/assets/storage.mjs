// The phone's local storage: the device credential and the home screen's
// environment. Storage that cannot be read counts as empty, and a write that
// fails (quota, private browsing) is reported, never thrown.

import { isObject } from './home_values.mjs';

const DEVICE_KEY = 'kyv.device';
const ENVIRONMENT_KEY = 'kyv.environment.v1';

function read(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key, value) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

// The paired device's {deviceId, token}; an unreadable value counts as none.
export const credential = {
  load() {
    try {
      const value = JSON.parse(read(DEVICE_KEY));
      if (isObject(value) && typeof value.deviceId === 'string' && typeof value.token === 'string') {
        return value;
      }
    } catch {
      // An unreadable value counts as none.
    }
    return null;
  },
  save: ({ deviceId, token }) => write(DEVICE_KEY, JSON.stringify({ deviceId, token })),
  forget: () => write(DEVICE_KEY, null),
};

// The stored environment document's text, or null.
export const storedEnvironment = {
  load: () => read(ENVIRONMENT_KEY),
  save: (text) => write(ENVIRONMENT_KEY, text),
};

import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, api, request, requestTimeoutMs, retryAfter } from './api';
import { errorText } from './errors';
import { setLang } from './i18n/i18n';

// A fetch that never answers on its own, only fails once its signal aborts, as the browser's does.
function hangingFetch(headersFirst: boolean) {
  return (_url: string, init: RequestInit) =>
    new Promise<Response>((resolve, reject) => {
      const aborted = () => new DOMException('The operation was aborted.', 'AbortError');
      if (!headersFirst) {
        init.signal!.addEventListener('abort', () => reject(aborted()));
        return;
      }
      // The headers arrive, the body never ends.
      const body = new ReadableStream({
        start(c) {
          init.signal!.addEventListener('abort', () => c.error(aborted()));
        },
      });
      resolve(new Response(body, { status: 200 }));
    });
}

async function failure(p: Promise<unknown>): Promise<ApiError> {
  const e = await p.then(() => null, (x: unknown) => x);
  expect(e).toBeInstanceOf(ApiError);
  return e as ApiError;
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('request', () => {
  it.each([['before the headers', false], ['while reading the body', true]])(
    'gives up after the time limit %s, as a failure to reach the bridge',
    async (_what, headersFirst) => {
      vi.useFakeTimers();
      let signal: AbortSignal | null | undefined;
      const hang = hangingFetch(headersFirst);
      vi.stubGlobal('fetch', vi.fn((url: string, init: RequestInit) => ((signal = init.signal), hang(url, init))));
      const pending = failure(api.send('+491711234567', 'hi'));
      await vi.advanceTimersByTimeAsync(requestTimeoutMs - 1);
      expect(signal?.aborted).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(signal?.aborted).toBe(true);
      const e = await pending;
      expect([e.status, e.code]).toEqual([0, 'timeout']);
      setLang('en');
      expect(errorText(e)).toBe('The bridge did not answer in time.');
    },
  );

  it('keeps a refused connection apart from a timeout, and passes Retry-After on', async () => {
    vi.stubGlobal('fetch', vi.fn(() => Promise.reject(new TypeError('Failed to fetch'))));
    const lost = await failure(request('GET', '/api/control/status'));
    expect([lost.status, lost.code]).toEqual([0, 'network']);

    const body = JSON.stringify({ error: { code: 'too_many_attempts', message: 'too many attempts' } });
    vi.stubGlobal('fetch', vi.fn(async () => new Response(body, { status: 429, headers: { 'Retry-After': '889' } })));
    const locked = await failure(api.login('secret'));
    expect([locked.status, locked.code, locked.retryAfter]).toEqual([429, 'too_many_attempts', 889]);
    setLang('en');
    expect(errorText(locked)).toBe('Too many attempts. Try again in 15 minutes.');
  });
});

describe('retryAfter', () => {
  it.each([
    [null, null],
    ['120', 120],
    [' 7 ', 7],
    ['soon', null],
    ['-5', null],
    ['Wed, 01 May 2024 12:01:30 GMT', null],
  ])('%s gives %s seconds', (value, want) => {
    expect(retryAfter(value)).toBe(want);
  });
});

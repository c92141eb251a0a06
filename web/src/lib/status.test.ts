import { describe, expect, it } from 'vitest';
import { filters } from '../history/model';
import { setLang } from '../i18n/i18n';
import { statusView } from './status';

describe('dispatched messages', () => {
  it('read as in transit in German too', () => {
    setLang('de');
    expect(statusView('dispatched', null)).toEqual({ label: 'Weitergeleitet', tone: 'info', hint: '' });
    setLang('en');
  });
  it('are found by the history filter "in transit", like every status the overview counts there', () => {
    const open = filters.find((f) => f.key === 'hist.f_open')!.value.split(',');
    expect(open).toEqual(expect.arrayContaining(['queued', 'scheduled', 'dispatched', 'sent']));
  });
});

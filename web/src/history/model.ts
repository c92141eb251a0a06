// History filters and paging.
export const filters = [
  { key: 'hist.all', value: '' },
  { key: 'hist.f_local', value: 'queued_local' },
  // Every status the cloud still moves on, as the overview's in-transit count does, and sent.
  { key: 'hist.f_open', value: 'queued,scheduled,dispatched,sent' },
  { key: 'hist.f_delivered', value: 'delivered' },
  { key: 'hist.f_failed', value: 'failed,expired,canceled' },
] as const;

export function pageCount(total: number, perPage: number): number {
  if (!(perPage > 0)) return 1;
  return Math.max(1, Math.ceil(total / perPage));
}

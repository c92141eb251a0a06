// First setup and login: on success the new CSRF token is held and the state read again.
import { api, setCsrf } from '../api';
import { readState, setWizard } from '../app/model';
import { formError } from '../errors';

export const minPassword = 10;

export async function setup(password: string, repeat: string, code: string): Promise<void> {
  if (password.length < minPassword) throw formError('weak_password');
  if (password !== repeat) throw formError('mismatch');
  const res = await api.setup(password, code);
  setCsrf(res.csrf);
  setWizard(true);
  await readState();
}

export async function login(password: string): Promise<void> {
  const res = await api.login(password);
  setCsrf(res.csrf);
  await readState();
}

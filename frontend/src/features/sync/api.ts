// Every sync screen and the schedule reach the account and the synced folders through this client.
export { sync as syncApi } from '../../base/bridge/clients';

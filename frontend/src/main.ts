import { mount } from 'svelte';
import App from './shell/app/App.svelte';
import { bridgeForTests, connect, testHooksEnabled } from './base/bridge';
import './features/fonts/fonts.css';
import './state/themes/themes.css';
import './state/themes/frame.css';
import './app.css';

// Marks that the start-up benchmark reads: when the back end answered and when the first screen was built.
void connect().then(
  () => {
    performance.mark('vellumly-connected');
    if (testHooksEnabled()) (window as unknown as { vellumlyBridge: typeof bridgeForTests }).vellumlyBridge = bridgeForTests;
  },
  (reason: unknown) => {
    // Without the socket nothing works: say so plainly instead of showing an empty editor.
    const notice = document.createElement('p');
    notice.className = 'notice door-refused';
    notice.dataset.testid = 'door-refused';
    notice.setAttribute('role', 'alert');
    notice.textContent = typeof reason === 'string' && reason ? reason : 'Vellumly could not reach its back end.';
    document.body.prepend(notice);
  },
);

const target = document.getElementById('app');
if (!target) throw new Error('The page has no #app element.');
const app = mount(App, { target });
performance.mark('vellumly-mounted');
export default app;

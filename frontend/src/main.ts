import { mount } from 'svelte';
import App from './App.svelte';
import { bridgeForTests, connect, testHooksEnabled } from './bridge';
import './fonts/fonts.css';
import './themes/themes.css';
import './themes/frame.css';
import './app.css';

void connect().then(() => {
  if (testHooksEnabled()) (window as unknown as { vellumlyBridge: typeof bridgeForTests }).vellumlyBridge = bridgeForTests;
});

const target = document.getElementById('app');
if (!target) throw new Error('The page has no #app element.');
export default mount(App, { target });

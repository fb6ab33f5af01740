import { render } from 'preact';
import { backend } from './backend';
import { App } from './components/app';
import { Shell } from './shell';
import { runsOnMac } from './types';
import './styles.css';

const mac = runsOnMac();
const shell = new Shell(backend, window, mac);
render(<App shell={shell} mac={mac} />, document.getElementById('root')!);
